#include "platform/process_info/real/proc_process_info.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <limits>

namespace qv::platform {
namespace {

// A child that runs until the test ends it.
class SleepingChild {
public:
    explicit SleepingChild(const QString &program)
    {
        _process.start(program, {QStringLiteral("60")});
        _started = _process.waitForStarted();
    }
    ~SleepingChild()
    {
        _process.kill();
        _process.waitForFinished();
    }
    bool started() const { return _started; }
    std::int32_t id() const { return std::int32_t(_process.processId()); }

private:
    QProcess _process;
    bool _started = false;
};

TEST(ProcProcessInfoTest, currentProcessFacts)
{
    const ProcProcessInfo processes;
    const std::int32_t self = processes.currentProcessIdentifier();
    EXPECT_EQ(self, std::int32_t(QCoreApplication::applicationPid()));

    const auto started = processes.startTime(self);
    ASSERT_TRUE(started);
    EXPECT_EQ(processes.startTime(self), started) << "a process's start time never changes";
    EXPECT_LT(started->microseconds, 1000000u);
    EXPECT_LE(qint64(started->seconds), QDateTime::currentSecsSinceEpoch());
    EXPECT_GT(started->seconds, 1500000000u);

    const auto path = processes.executablePath(self);
    ASSERT_TRUE(path);
    EXPECT_EQ(QFileInfo(*path).canonicalFilePath(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    EXPECT_EQ(processes.executableIdentity(self), fileExecutableIdentity(*path));
}

// The command name sits in parentheses in the stat record and may hold both spaces and
// parentheses itself; the start time must still come from the right field.
TEST(ProcProcessInfoTest, childWithAwkwardNameStartsAfterUs)
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("a) b (c) 7 8"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));

    const ProcProcessInfo processes;
    const SleepingChild child(program);
    ASSERT_TRUE(child.started());
    const auto ours = processes.startTime(processes.currentProcessIdentifier());
    const auto theirs = processes.startTime(child.id());
    ASSERT_TRUE(ours && theirs);
    EXPECT_GE(std::make_pair(theirs->seconds, theirs->microseconds), std::make_pair(ours->seconds, ours->microseconds));
    EXPECT_LE(qint64(theirs->seconds), QDateTime::currentSecsSinceEpoch());
    EXPECT_EQ(processes.executablePath(child.id()), program);
    EXPECT_EQ(processes.executableIdentity(child.id()), fileExecutableIdentity(program));
    // The system keeps the first 15 bytes of the name, whatever they hold.
    EXPECT_EQ(processes.name(child.id()), QStringLiteral("a) b (c) 7 8"));
}

TEST(ProcProcessInfoTest, unknownProcessesGiveNothing)
{
    const ProcProcessInfo processes;
    for (const std::int32_t id : {0, -1, std::numeric_limits<std::int32_t>::max()}) {
        EXPECT_FALSE(processes.startTime(id)) << id;
        EXPECT_FALSE(processes.executablePath(id)) << id;
        EXPECT_FALSE(processes.name(id)) << id;
        EXPECT_FALSE(processes.executableIdentity(id)) << id;
        EXPECT_FALSE(ProcessAuditToken::of(processes, id)) << id;
    }
}

// A replaced executable keeps running the old file: its identity is no longer that of
// the path it was started from.
TEST(ProcProcessInfoTest, replacedExecutableNoLongerMatchesItsPath)
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("sleeper"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    const ProcProcessInfo processes;
    const SleepingChild child(program);
    ASSERT_TRUE(child.started());
    const auto before = processes.executableIdentity(child.id());
    ASSERT_EQ(before, fileExecutableIdentity(program));

    ASSERT_TRUE(QFile::remove(program));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    EXPECT_EQ(processes.executableIdentity(child.id()), before);
    EXPECT_NE(processes.executableIdentity(child.id()), fileExecutableIdentity(program));
}

TEST(ProcessAuditTokenTest, bytesRoundTripAndStrictReading)
{
    const ProcessAuditToken token{4242, {1700000000, 123456}};
    const QByteArray bytes = token.bytes();
    ASSERT_EQ(bytes.size(), 32);
    EXPECT_EQ(bytes.left(4), QByteArray::fromHex("92100000"));
    EXPECT_EQ(ProcessAuditToken::fromBytes(bytes), token);

    EXPECT_FALSE(ProcessAuditToken::fromBytes(bytes.left(31)));
    EXPECT_FALSE(ProcessAuditToken::fromBytes(bytes + '\0'));
    QByteArray padded = bytes;
    padded[31] = 1;
    EXPECT_FALSE(ProcessAuditToken::fromBytes(padded));
    EXPECT_FALSE(ProcessAuditToken::fromBytes(ProcessAuditToken{0, {1, 2}}.bytes()));

    const ProcProcessInfo processes;
    const auto own = ProcessAuditToken::of(processes, processes.currentProcessIdentifier());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->startTime, processes.startTime(processes.currentProcessIdentifier()));
}

} // namespace
} // namespace qv::platform

#include "runtime/core/private_file.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv {
namespace {

mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class PrivateFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // The widest umask: whatever is private is so from its creation, not by luck.
        previousMask = ::umask(0);
    }
    void TearDown() override { ::umask(previousMask); }

    QTemporaryDir root;
    mode_t previousMask = 022;
};

TEST_F(PrivateFileTest, FoldersAndFileAreOwnerOnlyFromTheStart)
{
    const QString path = root.filePath(QStringLiteral("data/crash-reports/one.envelope"));
    writePrivateFile(path, "first");
    EXPECT_EQ(modeOf(root.filePath(QStringLiteral("data"))), 0700u);
    EXPECT_EQ(modeOf(root.filePath(QStringLiteral("data/crash-reports"))), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(contentOf(path), "first");

    writePrivateFile(path, "second");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(contentOf(path), "second");
    EXPECT_EQ(QDir(root.filePath(QStringLiteral("data/crash-reports"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("one.envelope")});
}

TEST_F(PrivateFileTest, AnOpenFolderIsNarrowedAndAFolderAboveItIsLeftAlone)
{
    const QString open = root.filePath(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkpath(open + QStringLiteral("/data")));
    ::chmod(QFile::encodeName(open).constData(), 0755);
    ::chmod(QFile::encodeName(open + QStringLiteral("/data")).constData(), 0755);
    makePrivateDirectory(open + QStringLiteral("/data"));
    EXPECT_EQ(modeOf(open + QStringLiteral("/data")), 0700u);
    EXPECT_EQ(modeOf(open), 0755u);
}

TEST_F(PrivateFileTest, AnUnwritableFolderIsAnErrorAndTheOldContentStays)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes anywhere";
    }
    const QString path = root.filePath(QStringLiteral("locked/value"));
    writePrivateFile(path, "old");
    ::chmod(QFile::encodeName(root.filePath(QStringLiteral("locked"))).constData(), 0500);
    EXPECT_THROW(writePrivateFile(path, "new"), PrivateFileError);
    ::chmod(QFile::encodeName(root.filePath(QStringLiteral("locked"))).constData(), 0700);
    EXPECT_EQ(contentOf(path), "old");
}

// A writer killed after each of its steps, then a new write: the file always holds
// the whole old or the whole new content, owner-only, and no partial file survives.
TEST_F(PrivateFileTest, KillTable)
{
    struct Case {
        PrivateWriteStep step;
        QByteArray expected;
    };
    const Case cases[] = {
        {PrivateWriteStep::TemporaryCreated, "old content"},
        {PrivateWriteStep::Written, "old content"},
        {PrivateWriteStep::Synced, "old content"},
        {PrivateWriteStep::Replaced, "new content, longer than the old one"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.step));
        const QString folder = root.filePath(QStringLiteral("kill-%1").arg(int(c.step)));
        const QString path = folder + QStringLiteral("/instance_id");
        writePrivateFile(path, "old content");

        const int status = qv::test::inChild([&] {
            writePrivateFile(path, "new content, longer than the old one", [&](PrivateWriteStep step) {
                if (step == c.step) {
                    ::raise(SIGKILL);
                }
            });
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(contentOf(path), c.expected);
        EXPECT_EQ(modeOf(path), 0600u);

        // The next start writes again and clears what the killed writer left.
        writePrivateFile(path, "after restart");
        EXPECT_EQ(contentOf(path), "after restart");
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("instance_id")});
        EXPECT_EQ(modeOf(folder), 0700u);
    }
}

} // namespace
} // namespace qv

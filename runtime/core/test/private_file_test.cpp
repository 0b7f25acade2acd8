#include "runtime/core/private_file.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <pwd.h>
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

// Permissions bind no superuser: as root (as CI runs) an unprivileged user, whose the
// folder is, tries the write in a child process.
TEST_F(PrivateFileTest, AnUnwritableFolderIsAnErrorAndTheOldContentStays)
{
    const QByteArray locked = QFile::encodeName(root.filePath(QStringLiteral("locked")));
    const QString path = root.filePath(QStringLiteral("locked/value"));
    writePrivateFile(path, "old");
    const char *outcomes[] = {"PrivateFileError", "no error", "another error", "the user could not be taken on"};
    const auto writeNew = [&] {
        try {
            writePrivateFile(path, "new");
            return 1;
        } catch (const PrivateFileError &) {
            return 0;
        } catch (...) {
            return 2;
        }
    };
    int outcome = 0;
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(locked.constData(), 0500), 0);
        outcome = writeNew();
    } else {
        const passwd *nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr) << "no user \"nobody\" to write as";
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0711), 0);
        ASSERT_EQ(::chown(locked.constData(), uid, gid), 0);
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid, gid), 0);
        ASSERT_EQ(::chmod(locked.constData(), 0500), 0);
        const int status = qv::test::inChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::geteuid() == 0) {
                ::_exit(3);
            }
            ::_exit(writeNew());
        });
        ASSERT_TRUE(WIFEXITED(status));
        outcome = WEXITSTATUS(status);
    }
    ASSERT_LT(outcome, 4);
    EXPECT_STREQ(outcomes[outcome], "PrivateFileError");
    ::chmod(locked.constData(), 0700);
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

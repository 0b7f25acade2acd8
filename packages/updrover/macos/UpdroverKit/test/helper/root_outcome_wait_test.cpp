// The relaunched application's wait for the outcome of an install root's daemon carries
// out: as long as root holds the transaction, and no longer. Here the journal is a folder
// of the test's own, "root" is the test's user, and root's daemon at work is the lock on
// the transaction's file in the journal, held as the daemon holds it.

#include "packages/updrover/macos/UpdroverKit/mac_privileged_helper.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::updroverkit::test {
namespace {

using namespace std::chrono_literals;

const QString kTransaction = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

class RootOutcomeWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        layOut();
    }

    void TearDown() override { letGo(); }

    // An empty journal and the bundle; nothing of the transaction yet.
    void layOut()
    {
        letGo();
        QDir(dir.filePath("Applications")).removeRecursively();
        QDir(journal()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(journal()));
        ::chmod(QFile::encodeName(journal()).constData(), 0711);
        ASSERT_TRUE(QDir().mkpath(bundle() + "/Contents"));
    }

    QString journal() const { return dir.filePath("install-helper"); }
    QString bundle() const { return dir.filePath("Applications/Quorvane.app"); }
    QString workFolder() const { return dir.filePath("Applications/.updrover-install-" + kTransaction); }
    QString outcomeFile() const { return journal() + u'/' + kTransaction + ".outcome"; }

    // Root's daemon takes the transaction, as for its install, until it lets go (or ends).
    void hold()
    {
        lock = ::open(QFile::encodeName(journal() + u'/' + kTransaction + ".lock").constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    void letGo()
    {
        if (lock >= 0) {
            ::close(lock);
            lock = -1;
        }
    }

    // What root's daemon leaves once it finished: the outcome beside its record.
    void settle(const QByteArray &state = "complete", const QByteArray &outcome = "newTarget")
    {
        QFile file(outcomeFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"journalSha256":")" + QByteArray(64, 'a') + R"(","state":")" + state + R"(","transactionId":")"
                   + kTransaction.toUtf8() + R"(","verifiedOutcome":")" + outcome + R"("})");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    // The relaunched application's wait, on a thread of its own.
    std::future<std::optional<RootTransactionOutcome>> awaitOutcome(std::chrono::milliseconds bound = 2min)
    {
        return std::async(std::launch::async, [this, bound] {
            return awaitRootSettledTransaction(bundle(), kTransaction, QDeadlineTimer(bound), journal(), ::geteuid());
        });
    }

    QTemporaryDir dir;
    int lock = -1;
};

// Whether the outcome file is opened (the wait read it) within a minute, once `watch`
// (an inotify descriptor watching it) was set.
bool readWithinAMinute(int watch)
{
    pollfd entry{watch, POLLIN, 0};
    return ::poll(&entry, 1, 60'000) == 1;
}

// Root finished and is cleaning up: the wait reads the outcome, goes on while root's work
// folder still stands, and takes the outcome once root removed it.
TEST_F(RootOutcomeWait, WaitsWhileRootHoldsTheTransactionAndTakesTheOutcomeOnceRootCleanedUp)
{
    ASSERT_TRUE(QDir().mkpath(workFolder()));
    ASSERT_NO_FATAL_FAILURE(hold());
    EXPECT_TRUE(rootHoldsTransaction(kTransaction, journal(), ::geteuid()));
    ASSERT_NO_FATAL_FAILURE(settle());
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(outcomeFile()).constData(), IN_OPEN), 0);
    auto waiting = awaitOutcome();
    EXPECT_TRUE(readWithinAMinute(watch));
    ::close(watch);
    ASSERT_TRUE(QDir(workFolder()).removeRecursively());
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    const std::optional<RootTransactionOutcome> outcome = waiting.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->state, "complete");
    EXPECT_EQ(outcome->verifiedOutcome, "newTarget");
}

// Root's daemon ends before it settled the transaction (killed while it installed): the
// wait ends with it, and only a daemon started anew can tell.
TEST_F(RootOutcomeWait, EndsWhenRootLetsGoWithoutSettling)
{
    ASSERT_TRUE(QDir().mkpath(workFolder()));
    ASSERT_NO_FATAL_FAILURE(hold());
    auto waiting = awaitOutcome();
    letGo();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

// Without root holding the transaction nothing is waited for: what root left is the
// answer, right away.
TEST_F(RootOutcomeWait, WithoutRootAtWorkAnswersFromWhatRootLeft)
{
    struct Case {
        const char *name;
        std::function<void()> scene;
        bool settled;
    };
    const Case cases[] = {
        {"settled and cleaned up", [this] { settle("rolledBack", "oldTarget"); }, true},
        {"nothing settled", [] {}, false},
        // Root's daemon ended while it cleaned up: only root removes the rest.
        {"outcome, but the work folder left",
         [this] {
             settle();
             QDir().mkpath(workFolder());
         },
         false},
        // Another transaction's lock is held.
        {"root holds another transaction",
         [this] {
             QDir().mkpath(workFolder());
             lock = ::open(QFile::encodeName(journal() + "/1b4e28ba-2fa1-41d2-883f-0016d3cca427.lock").constData(),
                           O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ::flock(lock, LOCK_EX);
         },
         false},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(layOut());
        row.scene();
        auto waiting = awaitOutcome();
        ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(waiting.get().has_value(), row.settled);
    }
}

// Only root's lock file counts: one of anybody else's, or a link, is not root at work.
TEST_F(RootOutcomeWait, OnlyTheOwnersLockFileCounts)
{
    ASSERT_NO_FATAL_FAILURE(hold());
    EXPECT_TRUE(rootHoldsTransaction(kTransaction, journal(), ::geteuid()));
    EXPECT_FALSE(rootHoldsTransaction(kTransaction, journal(), ::geteuid() + 1));
    const QString path = journal() + u'/' + kTransaction + ".lock";
    ASSERT_TRUE(QFile::rename(path, path + ".real"));
    ASSERT_TRUE(QFile::link(path + ".real", path));
    EXPECT_FALSE(rootHoldsTransaction(kTransaction, journal(), ::geteuid()));
}

// A daemon that never lets go is waited for until the bound, no longer.
TEST_F(RootOutcomeWait, GivesUpAtTheBound)
{
    ASSERT_TRUE(QDir().mkpath(workFolder()));
    ASSERT_NO_FATAL_FAILURE(hold());
    auto waiting = awaitOutcome(0ms);
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

} // namespace
} // namespace qv::updroverkit::test

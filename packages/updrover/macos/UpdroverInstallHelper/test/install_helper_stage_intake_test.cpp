// What the helper takes from a requester's stage, which the requester can change at any
// moment: the helper's own stop points stage each change at an exact step, between its
// opens and between its check and the use of what it checked.

#include "packages/updrover/macos/UpdroverInstallHelper/test/install_helper_fixture.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"

#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <cstring>
#include <future>
#include <list>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

namespace qv::installhelper::test {
namespace {

using namespace std::chrono_literals;
using updroverkit::HelperProtocolMessages;
using updroverkit::InstallTransactionState;
using updroverkit::test::treeSnapshot;

enum class Object { pipe, link, socket, folder };

const char *name(Object object)
{
    switch (object) {
    case Object::pipe:
        return "a pipe";
    case Object::link:
        return "a link to the original";
    case Object::socket:
        return "a socket";
    case Object::folder:
        return "a folder";
    }
    return "";
}

// Puts `object` at `path`, the original moved aside (a link points at it).
void swapIn(const QString &path, Object object)
{
    const QByteArray encoded = QFile::encodeName(path);
    ASSERT_EQ(::rename(encoded.constData(), QFile::encodeName(path + ".orig").constData()), 0);
    switch (object) {
    case Object::pipe:
        ASSERT_EQ(::mkfifo(encoded.constData(), 0600), 0);
        break;
    case Object::link:
        ASSERT_EQ(::symlink(QFile::encodeName(QFileInfo(path).fileName() + ".orig").constData(), encoded.constData()), 0);
        break;
    case Object::socket: {
        const updroverkit::wire::SocketAddress address(path);
        ASSERT_TRUE(address.valid());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(fd, address.get(), address.size()), 0);
        ::close(fd);
        break;
    }
    case Object::folder:
        ASSERT_TRUE(QDir().mkdir(path));
        break;
    }
}

void restore(const QString &path)
{
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) {
        QDir(path).removeRecursively();
    } else {
        QFile::remove(path);
    }
    QFile::rename(path + ".orig", path);
}

class StageIntakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.buildStage();
        fixture.startCaller();
    }

    // The prepare's reply; a failure when it has not come within a minute, after which a
    // pipe that holds it is opened for writing so that the test can end.
    QByteArray prepareOnce(InstallHelperEngine &helper, const QByteArray &request, const QString &swapped = {})
    {
        std::future<QByteArray> reply =
            std::async(std::launch::async, [&] { return helper.handle("prepareInstall", request); });
        if (reply.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the helper waits on what was put in the stage";
            const int writer = ::open(QFile::encodeName(swapped).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
        }
        return reply.get();
    }

    InstallTransactionState stateOf(const QByteArray &reply) const
    {
        return HelperProtocolMessages::parseTransactionStatus(reply, fixture.transactionID, helperIdentity).state;
    }

    // A refusal leaves nothing of the transaction but its record: no work folder beside
    // the target, the target as it was and the transaction free for whoever asks next.
    void expectRefused(InstallHelperEngine &helper, const QByteArray &reply, const QString &reason,
                       const QMap<QString, QString> &target)
    {
        EXPECT_EQ(stateOf(reply), InstallTransactionState::rolledBack);
        EXPECT_EQ(helper.journal().read(fixture.transactionID)->reason, reason);
        EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
        EXPECT_EQ(treeSnapshot(fixture.targetPath()), target);
        EXPECT_TRUE(helper.journal().lock(fixture.transactionID, 0).held());
    }

    InstallFixture fixture;
};

// Each of the requester's objects is opened once, without following a link or waiting on
// a pipe, and judged by what was opened: whatever stands there at that moment instead of
// a folder or a regular file is refused at once.
TEST_F(StageIntakeTest, AnythingButTheRealFolderOrFileAtEachOpenIsRefusedAtOnce)
{
    const QString root = fixture.stage.root;
    const QList<std::pair<QString, QString>> opens{
        {"stage.open.stage", root},
        {"stage.open.manifest", root + "/.updrover_release_manifest.json"},
        {"stage.open.marker", root + "/.updrover_stage_provenance.json"},
        {"stage.open.artifact", root + "/.updrover_artifact.zip"},
    };
    const QMap<QString, QString> target = treeSnapshot(fixture.targetPath());
    for (const auto &[step, path] : opens) {
        for (const Object object : {Object::pipe, Object::link, Object::socket, Object::folder}) {
            if (path == root && object == Object::folder) {
                continue;
            }
            SCOPED_TRACE((step + ": " + name(object)).toStdString());
            fixture.transactionID = updrover::shared::newUuidV4Text();
            const QByteArray request = fixture.request();
            auto helper = fixture.engine();
            QByteArray reply;
            {
                const AtStopPoint at(step, [&] { swapIn(path, object); });
                reply = prepareOnce(*helper, request, path);
            }
            expectRefused(*helper, reply, "stageUnsafe", target);
            restore(path);
        }
    }
}

// The original attack: a genuine, signed older release, and once the helper has checked
// it a manifest of a higher version put in its place, with a request that names that
// version. What is decided afterwards reads the helper's checked copy alone.
TEST_F(StageIntakeTest, AManifestSwappedAfterTheCheckIsNeverRead)
{
    sf::writeFile(fixture.targetPath() + "/Contents/Info.plist", InstallFixture::info("3.0.0", "300"));
    const QMap<QString, QString> target = treeSnapshot(fixture.targetPath());
    Json raised = fixture.stage.written;
    raised["version"] = "9.0.0";
    raised["buildNumber"] = 900;

    struct Row {
        const char *name;
        std::function<QByteArray()> request;
        const char *reason;
    };
    const Row rows[] = {
        {"a request for the raised version",
         [&] {
             Json raisedRequest = Json::parse(fixture.request().toStdString());
             raisedRequest["desiredIdentity"]["version"] = "9.0.0";
             raisedRequest["desiredIdentity"]["buildNumber"] = 900;
             return updroverkit::macInstallCanonicalJSON(raisedRequest);
         },
         "stageNotBound"},
        {"a request for the stage's own version", [&] { return fixture.request(); }, "releaseNotNewer"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fixture.transactionID = updrover::shared::newUuidV4Text();
        const QByteArray request = row.request();
        auto helper = fixture.engine();
        QByteArray reply;
        {
            const AtStopPoint at("prepare.verified", [&] {
                sf::writeFile(fixture.stage.manifestPath() + ".new", QByteArray::fromStdString(raised.dump()));
                QFile::remove(fixture.stage.manifestPath());
                QFile::rename(fixture.stage.manifestPath() + ".new", fixture.stage.manifestPath());
            });
            reply = prepareOnce(*helper, request);
        }
        expectRefused(*helper, reply, row.reason, target);
        sf::writeFile(fixture.stage.manifestPath(),
                      QByteArray::fromStdString(updrover::shared::sortJsonValue(fixture.stage.written).dump(2)));
    }
}

// Once checked, the stage may be emptied or filled with anything: what is installed is
// the checked copy.
TEST_F(StageIntakeTest, WhatIsInstalledIsTheCheckedCopyWhateverTheStageHoldsLater)
{
    auto helper = fixture.engine();
    updroverkit::InstallReservationResponseV1 reservation;
    {
        const AtStopPoint at("prepare.verified", [&] {
            sf::writeFile(fixture.stage.root + "/.updrover_artifact.zip", "evil\n");
            sf::writeFile(fixture.stage.appPath() + "/Contents/Resources/version.txt", "evil\n");
        });
        reservation = HelperProtocolMessages::parseReservation(prepareOnce(*helper, fixture.request()),
                                                               fixture.transactionID);
    }
    helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
    fixture.endCaller();
    EXPECT_EQ(helper->carryOutCommittedInstall(), "complete");
    EXPECT_EQ(sf::readFile(fixture.targetPath() + "/Contents/Resources/version.txt"), "new\n");
    EXPECT_EQ(sf::readFile(fixture.targetPath() + "/Contents/MacOS/quorvane"), "#!new executable\n");
}

// Root's daemon takes only its requester's own stage, in the requester's own staging folder.
TEST_F(StageIntakeTest, OnlyTheRequestersOwnStageInItsOwnStagingFolderIsTaken)
{
    struct Row {
        const char *name;
        std::function<void(InstallFixture &, InstallHelperSettings &)> arrange;
        const char *reason; // none: prepared
    };
    const QList<Row> rows{
        {"the requester's stage in its staging folder", [](InstallFixture &f, InstallHelperSettings &) {
             f.moveStageIntoStagingFolder();
         }, nullptr},
        {"another user's stage",
         [](InstallFixture &f, InstallHelperSettings &s) {
             f.moveStageIntoStagingFolder();
             s.stageOwner = ::geteuid() + 1;
         },
         "stageNotOwned"},
        {"a stage outside any staging folder", [](InstallFixture &, InstallHelperSettings &) {}, "stageNotOwned"},
        {"a staging folder that others may write",
         [](InstallFixture &f, InstallHelperSettings &) {
             f.moveStageIntoStagingFolder();
             ::chmod(QFile::encodeName(QFileInfo(f.stage.root).path()).constData(), 0777);
         },
         "stageNotOwned"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        InstallFixture f;
        f.buildStage();
        f.startCaller();
        InstallHelperSettings settings = f.settings();
        settings.stageOwner = ::geteuid();
        row.arrange(f, settings);
        const QMap<QString, QString> target = treeSnapshot(f.targetPath());
        InstallHelperEngine helper(settings, InstallJournal(f.state.path() + "/journal"));
        const QByteArray reply = helper.handle("prepareInstall", f.request());
        if (!row.reason) {
            EXPECT_EQ(updroverkit::test::installOutcome(
                          [&] { HelperProtocolMessages::parseReservation(reply, f.transactionID); }),
                      "ok");
            continue;
        }
        EXPECT_EQ(HelperProtocolMessages::parseTransactionStatus(reply, f.transactionID, helperIdentity).state,
                  InstallTransactionState::rolledBack);
        EXPECT_EQ(helper.journal().read(f.transactionID)->reason, row.reason);
        EXPECT_FALSE(QFileInfo::exists(f.workPath()));
        EXPECT_EQ(treeSnapshot(f.targetPath()), target);
    }
}

// Settled transactions leave the journal a while after they settled, with the outcome root
// left readable of them; unfinished ones stay for recovery, and so does one that another
// helper holds. Root's journal, which writes outcomes, prunes as a user's does.
TEST(InstallJournalTest, SettledTransactionsArePrunedAfterAWhile)
{
    QTemporaryDir folder;
    const InstallJournal journal(folder.path() + "/journal", true);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    struct Row {
        const char *state;
        int daysAgo;
        bool held;
        bool kept;
    };
    const Row rows[] = {
        {"complete", 40, false, false},           {"rolledBack", 40, false, false},
        {"manualActionRequired", 40, false, false}, {"complete", 2, false, true},
        {"preparing", 40, false, true},            {"commitAccepted", 40, false, true},
        {"backupCreated", 40, false, true},        {"rolledBack", 40, true, true},
        {nullptr, 40, false, false}, // a lock and a log of a request never journaled
        {nullptr, 2, false, true},
    };
    QList<std::pair<QString, const Row *>> written;
    std::list<InstallJournal::Lock> locks;
    for (const Row &row : rows) {
        const QString id = updrover::shared::newUuidV4Text();
        if (row.state) {
            TransactionRecord record;
            record.transactionID = id;
            record.state = QString::fromLatin1(row.state);
            journal.write(record);
        }
        journal.logEvent(id, "helper scheduled");
        journal.lock(id, 0); // its lock file, as every request leaves one
        const qint64 then = now.addDays(-row.daysAgo).toSecsSinceEpoch();
        for (const QString &suffix : {".json", ".outcome", ".events", ".lock"}) {
            const utimbuf times{then, then};
            ::utime(QFile::encodeName(folder.path() + "/journal/" + id + suffix).constData(), &times);
        }
        if (row.held) {
            locks.push_back(journal.lock(id, 0));
        }
        written.append({id, &row});
    }
    for (const InstallJournal::Lock &lock : locks) {
        ASSERT_TRUE(lock.held());
    }

    journal.pruneSettled(now.addDays(-30));
    for (const auto &[id, row] : written) {
        SCOPED_TRACE((QString::fromLatin1(row->state ? row->state : "never journaled") + " "
                      + QString::number(row->daysAgo))
                         .toStdString());
        EXPECT_EQ(QFileInfo::exists(folder.path() + "/journal/" + id + ".events"), row->kept);
        EXPECT_EQ(QFileInfo::exists(folder.path() + "/journal/" + id + ".lock"), row->kept);
        if (row->state) {
            EXPECT_EQ(journal.read(id).has_value(), row->kept);
            const bool settled = QStringList{"complete", "rolledBack", "manualActionRequired"}.contains(row->state);
            EXPECT_EQ(QFileInfo::exists(folder.path() + "/journal/" + id + ".outcome"), settled && row->kept);
        }
    }
}

} // namespace
} // namespace qv::installhelper::test

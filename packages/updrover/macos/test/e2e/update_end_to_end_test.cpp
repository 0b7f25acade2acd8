// An update on real processes: a stand-in application running from a bundle hands a
// verified stage to the real install helper through "installUpdate" and quits; the helper
// replaces the bundle once the application has gone; the waiting copy starts the new
// executable, which asks for the transaction after the relaunch.

#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"
#include "tools/bundle/application_bundle_assembler.h"

#include "testkit/json_lines.h"
#include "testkit/testkit.h"
#include "testkit/unwritable_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>

#include <unistd.h>

namespace qv::updrover_macos::test {
namespace {

using namespace std::chrono_literals;
namespace sf = updrover::stagefixture;

QList<QJsonObject> reportLines(const QString &path) { return qv::test::jsonLines(path); }

std::optional<QJsonObject> step(const QList<QJsonObject> &lines, const QString &name)
{
    return qv::test::lineOfStep(lines, name);
}

// Every object below `root` with its kind and content (or link target): what makes a
// bundle whole, whatever times and modes its unpacking gave it.
QMap<QString, QString> bundleContent(const QString &root)
{
    QMap<QString, QString> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        tree.insert(path.mid(root.size()),
                    info.isSymLink() ? "link " + info.symLinkTarget()
                    : info.isDir()   ? QStringLiteral("folder")
                                     : "file " + updrover::shared::sha256DigestText(sf::readFile(path)));
    }
    return tree;
}

// The installed version 2.0.0 in "Applications", a verified stage of 2.1.0 (its own
// executable: the host program with a build mark appended, so old and new executables
// differ) and the environment of the stand-in application.
class UpdateScene {
public:
    UpdateScene()
    {
        // The stage: a whole new bundle at version 2.1.0, whose signed artifact is that
        // bundle as a ZIP.
        // The programs without their debugging sections: every step of an install reads
        // every byte of a bundle, and those sections are nine tenths of them.
        const QString host = stripped(QStringLiteral(UPDATE_E2E_HOST), "host");
        helper = stripped(QStringLiteral(INSTALL_HELPER_BINARY), "helper");
        const QString nextExecutable = dir.path() + "/next-host";
        QFile::copy(host, nextExecutable);
        QFile mark(nextExecutable);
        mark.open(QIODevice::Append);
        mark.write("\nquorvane build 2.1.0\n");
        mark.close();
        next.bundlePath = dir.path() + "/next/Quorvane.app";
        next.executable = nextExecutable;
        next.installHelper = helper;
        next.version = QStringLiteral("2.1.0");
        next.buildNumber = QStringLiteral("210");
        next.releaseKeys = stage.trustedKeys();
        bundle::assembleApplicationBundle(next);
        bundle::zipApplicationBundle(next.bundlePath, dir.path() + "/next/Quorvane.zip");
        stage.artifact = sf::readFile(dir.path() + "/next/Quorvane.zip");
        stage.build();
        const QString staged = stage.appPath();
        QDir(staged).removeRecursively();
        std::filesystem::copy(next.bundlePath.toStdString(), staged.toStdString(),
                              std::filesystem::copy_options::recursive);
        // The marker is sealed again over the new contents.
        QFile::remove(stage.root + "/.updrover_stage_provenance.json");
        stage.seal();
        newTree = bundleContent(next.bundlePath);
        installCurrentVersion();
    }

    // The running version, whose helper trusts the stage's release key: the host program
    // as built.
    void installCurrentVersion()
    {
        bundle::ApplicationBundleSpec current = next;
        current.bundlePath = bundle();
        current.executable = dir.path() + "/host";
        current.version = QStringLiteral("2.0.0");
        current.buildNumber = QStringLiteral("200");
        bundle::assembleApplicationBundle(current);
        oldTree = bundleContent(bundle());
        transaction = updrover::shared::newUuidV4Text();
        QFile::remove(report());
    }

    // A copy of `program` without debugging sections, in this scene's folder as `name`.
    QString stripped(const QString &program, const char *name) const
    {
        const QString copy = dir.path() + u'/' + QString::fromLatin1(name);
        QProcess strip;
        strip.start(QStringLiteral("strip"), {QStringLiteral("--strip-debug"), QStringLiteral("-o"), copy, program});
        if (!strip.waitForFinished(60000) || strip.exitCode() != 0) {
            QFile::copy(program, copy);
        }
        return copy;
    }

    QString applications() const { return dir.path() + "/Applications"; }
    QString bundle() const { return applications() + "/Quorvane.app"; }
    QString report() const { return dir.path() + "/report.jsonl"; }
    QString executable() const { return bundle() + "/Contents/MacOS/quorvane"; }

    // Starts whatever stands at the install location and waits for it to end; extra
    // variables on top of the scene's.
    int start(const QMap<QString, QString> &extra = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("UPDROVER_E2E_REPORT", report());
        environment.insert("UPDROVER_E2E_STAGING_PATH", stage.appPath());
        environment.insert("UPDROVER_E2E_PACKAGE_ID", "com.quorvane.app");
        environment.insert("UPDROVER_E2E_ARTIFACT_SHA256", stage.artifactSHA256());
        environment.insert("UPDROVER_E2E_PROVENANCE_SHA256", stage.state.markerSHA256);
        environment.insert("UPDROVER_E2E_TRANSACTION", transaction);
        // The helper's journal, which answers after the relaunch, stays in this test.
        environment.insert("UPDROVER_INSTALL_HELPER_STATE_DIR", dir.path() + "/helper-state");
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            environment.insert(it.key(), it.value());
        }
        QProcess application;
        application.setProcessEnvironment(environment);
        // Into a file, not this test's output: the helper and the relaunched copy inherit it.
        application.setStandardOutputFile(dir.path() + "/output.txt", QIODevice::Append);
        application.setStandardErrorFile(dir.path() + "/output.txt", QIODevice::Append);
        application.start(executable(), {});
        if (!application.waitForStarted(10000)
            || !qv::test::pumpUntil([&] { return application.state() == QProcess::NotRunning; }, 60s)) {
            application.kill();
            application.waitForFinished(5000);
            return -1;
        }
        return application.exitStatus() == QProcess::NormalExit ? application.exitCode() : -1;
    }

    // Waits until `count` processes have reported their exit.
    bool awaitExits(int count, std::chrono::milliseconds limit = 90s) const
    {
        return qv::test::pumpUntil(
            [&] {
                const QList<QJsonObject> lines = reportLines(report());
                return std::count_if(lines.begin(), lines.end(), [](const QJsonObject &line) {
                           return line.value("step").toString() == u"exit";
                       })
                    >= count;
            },
            limit);
    }

    // The last status a start reported for the transaction, recovery over query.
    QJsonObject lastStatus() const
    {
        QJsonObject status;
        for (const QJsonObject &line : reportLines(report())) {
            const QString name = line.value("step").toString();
            if (name == u"queryInstallTransaction" || name == u"recoverPendingInstallTransaction") {
                status = line.value("value").toObject();
            }
        }
        return status;
    }

    QStringList leftBeside() const
    {
        return QDir(applications()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    std::string diagnostics() const
    {
        return (sf::readFile(report()) + sf::readFile(dir.path() + "/output.txt")).toStdString();
    }

    QTemporaryDir dir;
    QString helper;
    updroverkit::test::InstallStage stage;
    bundle::ApplicationBundleSpec next;
    QMap<QString, QString> oldTree;
    QMap<QString, QString> newTree;
    QString transaction;
};

TEST(UpdateEndToEnd, StagedUpdateIsInstalledAfterExitAndTheRelaunchedVersionSeesItCompleted)
{
    UpdateScene scene;
    const QByteArray oldExecutable = sf::readFile(scene.executable());
    const QByteArray newExecutable = sf::readFile(scene.stage.appPath() + "/Contents/MacOS/quorvane");
    // Only a replacement can make the installed executable the new one.
    ASSERT_NE(oldExecutable, newExecutable);

    EXPECT_EQ(scene.start(), 0);
    const QList<QJsonObject> handOff = reportLines(scene.report());
    ASSERT_TRUE(step(handOff, "installUpdate").has_value()) << scene.diagnostics();

    // The relaunched copy reports once the helper has replaced the bundle.
    ASSERT_TRUE(scene.awaitExits(2)) << scene.diagnostics();
    const QList<QJsonObject> lines = reportLines(scene.report());
    const std::optional<QJsonObject> version = step(lines, "getCurrentVersionInfo");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->value("value").toObject().value("version").toString(), "2.1.0");
    EXPECT_NE(version->value("pid"), handOff.first().value("pid"));
    const std::optional<QJsonObject> executable = step(lines, "getExecutablePath");
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(executable->value("value").toString(), scene.executable());
    EXPECT_EQ(sf::readFile(scene.executable()), newExecutable);
    const std::optional<QJsonObject> status = step(lines, "queryInstallTransaction");
    ASSERT_TRUE(status.has_value()) << scene.diagnostics();
    const QJsonObject value = status->value("value").toObject();
    EXPECT_EQ(value.value("transactionId").toString(), scene.transaction);
    EXPECT_EQ(value.value("state").toString(), "completed");
    EXPECT_EQ(value.value("resultCode").toString(), "succeeded");
    EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
}

// The install helper killed (SIGKILL) at each step that writes: its journal, its work
// folder, the exchange of the bundles and the clean-up, during the hand-off and during a
// later recovery. After each, whatever stands at the install location is started until
// the transaction settles: the location always holds the whole old or the whole new
// bundle, the started application runs and ends normally, the transaction ends completed
// or rolled back (what the app's recovery clears its marker for), and nothing of the
// helper's is left beside the bundle.
TEST(UpdateEndToEnd, AHelperKilledAtAnyStepLeavesAWholeBundleAndARunningApplication)
{
    struct Row {
        const char *handOffStop;
        // The stop of the first start after the hand-off; empty: none.
        const char *recoveryStop;
    };
    const QList<Row> rows{
        {"journal.preparing.written", ""},
        {"journal.preparing", ""},
        {"prepare.workFolder", ""},
        {"prepare.artifactCopied", ""},
        {"prepare.unpacked", ""},
        {"journal.prepared.written", ""},
        {"journal.prepared", ""},
        {"journal.commitAccepted.written", ""},
        {"journal.commitAccepted", ""},
        {"journal.backupCreated.written", ""},
        {"journal.backupCreated", ""},
        {"install.exchanged", ""},
        {"journal.complete.written", ""},
        {"journal.complete", ""},
        {"cleanup.bundleRemoved", ""},
        // Recovery itself killed: before the exchange, and after it.
        {"journal.backupCreated", "recovery.locked"},
        {"journal.backupCreated", "journal.rolledBack.written"},
        {"journal.backupCreated", "journal.rolledBack"},
        {"journal.backupCreated", "cleanup.bundleRemoved"},
        {"install.exchanged", "journal.complete.written"},
        {"install.exchanged", "cleanup.bundleRemoved"},
        {"journal.commitAccepted", "journal.rolledBack"},
        {"prepare.unpacked", "journal.rolledBack.written"},
    };
    UpdateScene scene;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.handOffStop) + " / " + row.recoveryStop);
        scene.installCurrentVersion();
        const QString stop = QStringLiteral("UPDROVER_INSTALL_HELPER_STOP_AT");

        // The hand-off: when it went through, the application ends and its relaunched copy
        // starts (the new version, or after the replacement time the installed one) and
        // recovers with the helper of what stands there, which inherits both stops.
        scene.start({{stop, QString::fromLatin1(row.handOffStop) + u',' + QString::fromLatin1(row.recoveryStop)}});
        const bool handedOff = step(reportLines(scene.report()), "installUpdate").has_value();
        ASSERT_TRUE(scene.awaitExits(handedOff ? 2 : 1)) << scene.diagnostics();

        // Starts of whatever stands there, the first one killed in its recovery when the
        // hand-off left no relaunched copy to be.
        if (*row.recoveryStop && !handedOff) {
            scene.start({{"UPDROVER_E2E_MODE", "recover"}, {stop, row.recoveryStop}});
        }
        EXPECT_EQ(scene.start({{"UPDROVER_E2E_MODE", "recover"}}), 0) << scene.diagnostics();

        const QMap<QString, QString> installed = bundleContent(scene.bundle());
        const QJsonObject status = scene.lastStatus();
        EXPECT_EQ(status.value("transactionId").toString(), scene.transaction);
        EXPECT_EQ(status.value("resultCode").toString(), "succeeded") << scene.diagnostics();
        // Rolled back, or never journaled (all-zero journal digest): the old bundle.
        if (status.value("state").toString() == u"rolledBack"
            || status.value("responseDigestSha256").toString() == QString(64, u'0')) {
            EXPECT_EQ(installed, scene.oldTree);
        } else {
            EXPECT_EQ(status.value("state").toString(), "completed");
            EXPECT_EQ(installed, scene.newTree);
        }
        EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
    }
}

// A bundle in a folder the user cannot write would need the privileged daemon, which the
// product does not run: the hand-off is refused before any helper holds the transaction,
// the helper then reports the transaction as never journaled (what the app clears its
// marker for), and the installed bundle runs on.
TEST(UpdateEndToEnd, ABundleInAFolderTheUserCannotWriteIsRefusedAndSettles)
{
    UpdateScene scene;
    qv::test::UnwritableFolder unwritable(scene.applications());
    if (!unwritable.held()) {
        GTEST_SKIP() << "no folder can be made unwritable for this user here";
    }
    const int handOff = scene.start();
    const int later = scene.start({{"UPDROVER_E2E_MODE", "recover"}});
    unwritable.release();

    EXPECT_EQ(handOff, 1);
    const std::optional<QJsonObject> refused = step(reportLines(scene.report()), "installUpdate failed");
    ASSERT_TRUE(refused.has_value()) << scene.diagnostics();
    const QJsonObject answer = refused->value("value").toObject();
    EXPECT_EQ(answer.value("code").toString(), "InstallError");
    EXPECT_EQ(answer.value("message").toString(), "Unable to prepare update installation.");
    EXPECT_EQ(answer.value("details").toObject().value("reason").toString(), "helperEndpointUnavailable");

    EXPECT_EQ(later, 0) << scene.diagnostics();
    const QJsonObject status = scene.lastStatus();
    EXPECT_EQ(status.value("state").toString(), "completed");
    EXPECT_EQ(status.value("responseDigestSha256").toString(), QString(64, u'0'));
    EXPECT_EQ(bundleContent(scene.bundle()), scene.oldTree);
    EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
}

} // namespace
} // namespace qv::updrover_macos::test

// The updater engine as the update feature composes it: the deployment's update profile
// (this checkout's release key), the deployment's simulated system tools, the user's own
// staging folder, and devcloud's feed signed the way the local run signs it.

#include "apps/desktop/features/update/services/update_service.h"
#include "apps/desktop/features/update/update_feature.h"
#include "deployments/deployment.h"
#include "packages/updrover/src/core/system_tool_process_runner.h"
#include "packages/updrover/src/core/update_client.h"
#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/src/io/update_transport.h"
#include "platform/macos_tools/sim/simulated_system_tools.h"
#include "platform/macos_tools/xml_plist.h"
#include "runtime/async/clock.h"
#include "testkit/json_lines.h"
#include "testkit/testkit.h"
#include "testkit/unwritable_folder.h"
#include "tools/bundle/application_bundle_assembler.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/release_feed.h"
#include "tools/devcloud/release_signer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <signal.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

// A variable set for one test and put back afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char *name, const QByteArray &value) : _name(name), _saved(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedVariable()
    {
        if (_saved.isNull()) {
            qunsetenv(_name);
        } else {
            qputenv(_name, _saved);
        }
    }

private:
    const char *_name;
    QByteArray _saved;
};

class UpdateCompositionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        installUpdateEngineTools(tools);
        // The running application: a development bundle of version 1.0.0.
        makeBundle(dir.filePath("Applications/Quorvane.app"), QStringLiteral("1.0.0"), QStringLiteral("100"));
    }

    // A development bundle as the local run lays it out: the deployment's release keys
    // sealed into the helper. Its program prints its version unless `program` names one.
    void makeBundle(const QString &path, const QString &version, const QString &build, QString program = {},
                    const QString &helper = {})
    {
        if (program.isEmpty()) {
            program = dir.filePath("programs/" + version);
            writeFile(program, "#!/bin/sh\necho " + version.toUtf8() + "\n");
        }
        bundle::ApplicationBundleSpec spec;
        spec.bundlePath = path;
        spec.executable = program;
        spec.installHelper = helper;
        spec.version = version;
        spec.buildNumber = build;
        spec.releaseKeys = bundle::releaseKeysOfUpdateProfile(deployment::updateProfileDocument());
        bundle::assembleApplicationBundle(spec);
    }

    // Publishes one release of `kind` as the local run does: a release.json naming the
    // artifact, an index, both signed with this checkout's release key.
    void publish(const QString &kind)
    {
        QDir(releases).removeRecursively();
        QString artifact;
        QString install = QStringLiteral(R"({"strategy": "wholeBundleReplace"})");
        if (kind == u"zip") {
            artifact = QStringLiteral("Quorvane.zip");
            makeBundle(dir.filePath("next/Quorvane.app"), QStringLiteral("1.0.1"), QStringLiteral("101"), nextProgram,
                       helper);
            QDir().mkpath(releases + "/1.0.1");
            bundle::zipApplicationBundle(dir.filePath("next/Quorvane.app"), releases + "/1.0.1/" + artifact);
        } else if (kind == u"dmg") {
            artifact = QStringLiteral("Quorvane.dmg");
            writeFile(releases + "/1.0.1/" + artifact, QByteArray("koly disk image").repeated(64));
            install = QStringLiteral(
                R"({"strategy": "wholeBundleReplace", "macosDmg": {"appBundleName": "Quorvane.app"}})");
        } else {
            artifact = QStringLiteral("Quorvane.pkg");
            writeFile(releases + "/1.0.1/" + artifact, QByteArray("xar! installer package").repeated(64));
            install = QStringLiteral(
                R"({"strategy": "pkgInstaller", "macosPkg": {"expectedPackageIds": ["com.quorvane.app"]}})");
        }
        writeFile(releases + "/1.0.1/release.json",
                  QStringLiteral(R"({"schemaVersion": 3, "packageId": "com.quorvane.app", "appName": "Quorvane.app",
 "version": "1.0.1", "buildNumber": 101, "platform": "macos", "channel": "stable",
 "artifact": {"kind": "%1", "url": "%2", "sha256": "", "length": -1},
 "install": %3, "minimumUpdaterVersion": "", "generatedAt": "2026-12-01T10:00:00.000Z"})")
                      .arg(kind, artifact, install)
                      .toUtf8());
        writeFile(releases + "/app-archive.json", R"({"schemaVersion": 3, "appName": "Quorvane", "items": [
 {"version": "1.0.1", "buildNumber": 101, "platform": "macos", "channel": "stable", "mandatory": false,
  "release": "1.0.1/release.json"}]})");
        const auto key = devcloud::ReleaseSigningKey::load(QStringLiteral(QV_RELEASE_SIGNING_KEY_FILE));
        devcloud::signReleaseFolder(releases, feed.url(QString()), key);
    }

    // The engine with what createUpdateCubit gives it; only the feed's address is this
    // test's devcloud instead of the deployment's fixed port.
    std::unique_ptr<updrover::UpdateClient> makeClient()
    {
        updrover::UpdateClientServices services;
        services.transport = std::make_shared<updrover::CompositeUpdateTransport>(network, clock);
        services.tools = std::make_shared<updrover::SystemToolProcessRunner>(tools);
        services.clock = &clock;
        services.registry = std::make_shared<updrover::RetainedVerifiedStageRegistry>();
        services.runningApplication = dir.filePath("Applications/Quorvane.app");
        services.allowUngatedDevelopmentRun = deployment::updateTrustGatesWaivedOutsideBundle();
        const UpdateProfile profile = UpdateProfile::parse(deployment::updateProfileDocument());
        return std::make_unique<updrover::UpdateClient>(feed.url(QStringLiteral("app-archive.json")),
                                                        updrover::DesktopVersionInfo::fromParts("1.0.0", "100"),
                                                        QString::fromLatin1(kApplicationBundleIdentifier),
                                                        profile.publicKeys, std::move(services));
    }

    // Stages left in the user's staging folder.
    QStringList stages() const
    {
        return QDir(cache + "/updrover-stages").entryList({QStringLiteral("updrover_stage_*")}, QDir::Dirs | QDir::Hidden);
    }

    QTemporaryDir dir;
    // The programs of the release's bundle; none: a script that prints the version.
    QString nextProgram;
    QString helper;
    const QString cache = dir.filePath("cache");
    const QString releases = dir.filePath("releases");
    ScopedVariable cacheHome{"XDG_CACHE_HOME", QFile::encodeName(dir.filePath("cache"))};
    ScopedVariable temporary{"TMPDIR", QFile::encodeName(dir.path())};
    SystemClock clock;
    devcloud::DevCloudServer server{clock};
    devcloud::ReleaseFeed feed{server, dir.filePath("releases")};
    QNetworkAccessManager network;
    platform::SimulatedSystemTools tools;
};

TEST_F(UpdateCompositionTest, AZipReleaseSignedWithTheCheckoutsKeyIsCheckedDownloadedAndStagedOnDisk)
{
    publish(QStringLiteral("zip"));
    const auto client = makeClient();
    const auto check = qv::test::runTask(client->checkForUpdate(), 30s);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->descriptor.version, "1.0.1");
    const auto staged = qv::test::runTask(client->downloadVerifyAndStage(check), 60s);
    ASSERT_TRUE(staged);

    // Unpacked by the simulated ditto into the user's cache folder, and whole.
    EXPECT_TRUE(staged->path.startsWith(cache + "/updrover-stages/updrover_stage_")) << staged->path.toStdString();
    EXPECT_TRUE(staged->path.endsWith("/Quorvane.app"));
    EXPECT_EQ(platform::xmlPlistString(staged->path + "/Contents/Info.plist", "CFBundleShortVersionString"), "1.0.1");
    const QFileInfo program(staged->path + "/Contents/MacOS/quorvane");
    EXPECT_TRUE(program.isExecutable());
    QFile content(program.filePath());
    ASSERT_TRUE(content.open(QIODevice::ReadOnly));
    EXPECT_EQ(content.readAll(), "#!/bin/sh\necho 1.0.1\n");
    EXPECT_EQ(stages().size(), 1);

    QStringList tools;
    for (const QStringList &line : this->tools.commandLines()) {
        tools << line.first();
    }
    EXPECT_TRUE(tools.contains("/usr/bin/ditto")) << tools.join(' ').toStdString();
    EXPECT_TRUE(tools.contains("/usr/bin/codesign")) << tools.join(' ').toStdString();
}

// A copy of `program` without debugging sections in `folder`: every step of an install
// reads every byte of a bundle, and those sections are most of them.
QString strippedProgram(const QString &program, const QString &folder, const QString &name)
{
    const QString copy = folder + u'/' + name;
    QProcess strip;
    strip.start(QStringLiteral("strip"), {QStringLiteral("--strip-debug"), QStringLiteral("-o"), copy, program});
    if (!strip.waitForFinished(60000) || strip.exitCode() != 0) {
        QFile::copy(program, copy);
    }
    return copy;
}

// The whole update as the application runs it, in processes of its own: version 1.0.0 of
// the update feature host in a development bundle with the real install helper, devcloud
// offering 1.0.1 as a ZIP signed with this checkout's key, the user's folders in this
// test's folder.
class UpdateFeatureProcessTest : public UpdateCompositionTest {
protected:
    void SetUp() override
    {
        UpdateCompositionTest::SetUp();
        const QString host = strippedProgram(QStringLiteral(UPDATE_FEATURE_HOST), dir.path(), QStringLiteral("host"));
        helper = strippedProgram(QStringLiteral(INSTALL_HELPER_BINARY), dir.path(), QStringLiteral("helper"));
        // The release's program differs from the running one, so only an install can make
        // the installed executable the new one.
        nextProgram = dir.filePath("next-host");
        ASSERT_TRUE(QFile::copy(host, nextProgram));
        {
            QFile mark(nextProgram);
            ASSERT_TRUE(mark.open(QIODevice::Append));
            mark.write("\nquorvane build 1.0.1\n");
        }
        makeBundle(application, QStringLiteral("1.0.0"), QStringLiteral("100"), host, helper);
        publish(QStringLiteral("zip"));
        oldExecutable = content(application + "/Contents/MacOS/quorvane");
        newExecutable = content(nextProgram);
    }

    static QByteArray content(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Starts the installed application; the caller waits for it or ends it.
    void startApplication(QProcess &process)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QV_UPDATE_HOST_REPORT", report);
        // The deployment's feed address on this test's devcloud.
        environment.insert("DEVCLOUD_PORT", QString::number(server.port()));
        environment.insert("XDG_DATA_HOME", data);
        environment.insert("XDG_STATE_HOME", state);
        process.setProcessEnvironment(environment);
        // Into a file: the helper and the relaunched copy inherit it.
        process.setStandardOutputFile(dir.filePath("output.txt"), QIODevice::Append);
        process.setStandardErrorFile(dir.filePath("output.txt"), QIODevice::Append);
        process.start(application + "/Contents/MacOS/quorvane", {});
    }

    // Starts the installed application and waits until it has ended; its exit status.
    int runApplication()
    {
        QProcess process;
        startApplication(process);
        // Generous: a loaded machine downloads, unpacks and checks the release.
        if (!test::pumpUntil([&] { return process.state() == QProcess::NotRunning; }, 240s)) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Everything in the user's staging folder, its hidden folders and partial downloads
    // inside stages included.
    QStringList updateWork() const
    {
        QStringList found;
        QDirIterator entries(cache + "/updrover-stages", QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            found << entries.next().mid(cache.size() + 1);
        }
        found.sort();
        return found;
    }

    int exits() const
    {
        int count = 0;
        for (const QJsonObject &line : test::jsonLines(report)) {
            count += line.value("step").toString() == u"exit" ? 1 : 0;
        }
        return count;
    }

    // The statuses one process published, in order.
    QStringList statuses(const QList<QJsonObject> &lines, qint64 pid) const
    {
        QStringList names;
        for (const QJsonObject &line : lines) {
            if (line.value("pid").toInteger() == pid && line.value("step").toString() == u"state") {
                names << line.value("value").toObject().value("status").toString();
            }
        }
        return names;
    }

    QStringList besideTheApplication() const
    {
        return QDir(dir.filePath("Applications")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    std::string diagnostics() const { return (content(report) + content(dir.filePath("output.txt"))).toStdString(); }

    const QString application = dir.filePath("Applications/Quorvane.app");
    const QString report = dir.filePath("report.jsonl");
    const QString data = dir.filePath("data");
    const QString state = dir.filePath("state");
    const QString marker = data + "/quorvane/updates/pending-install-stable.json";
    QByteArray oldExecutable;
    QByteArray newExecutable;
};

// The feature checks, downloads and stages; Restart hands over to the helper and the
// process ends; the relaunched copy is the new version, whose start settles the
// transaction as completed.
TEST_F(UpdateFeatureProcessTest, AZipReleaseIsInstalledOnRestartAndTheRelaunchedVersionFindsItCompleted)
{
    ASSERT_NE(oldExecutable, newExecutable);
    EXPECT_EQ(runApplication(), 0) << diagnostics();
    // The relaunched copy waits for the install, then runs and ends by itself.
    ASSERT_TRUE(test::pumpUntil([&] { return exits() >= 2; }, 120s)) << diagnostics();

    const QList<QJsonObject> lines = test::jsonLines(report);
    const qint64 first = lines.first().value("pid").toInteger();
    for (const QJsonObject &line : lines) {
        EXPECT_NE(line.value("step").toString(), "error") << diagnostics();
    }
    const QStringList handOff{"UpdateStatus.available", "UpdateStatus.downloading", "UpdateStatus.readyToRestart",
                              "UpdateStatus.installing"};
    EXPECT_TRUE(statuses(lines, first).join(' ').endsWith(handOff.join(' '))) << diagnostics();
    const std::optional<QJsonObject> restart = test::lineOfStep(lines, "restartApp");
    ASSERT_TRUE(restart.has_value()) << diagnostics();
    EXPECT_EQ(restart->value("value").toString(), "UpdateRestartResult.scheduled");

    // The relaunched copy: another process, the new version, the transaction completed.
    QList<QJsonObject> relaunched;
    for (const QJsonObject &line : lines) {
        if (line.value("pid").toInteger() != first) {
            relaunched << line;
        }
    }
    ASSERT_FALSE(relaunched.isEmpty()) << diagnostics();
    const qint64 second = relaunched.first().value("pid").toInteger();
    const QString transaction = relaunched.first().value("value").toObject().value("pendingTransaction").toString();
    EXPECT_FALSE(transaction.isEmpty()) << diagnostics();
    EXPECT_EQ(statuses(lines, second).value(statuses(lines, second).size() - 1), "UpdateStatus.upToDate");
    QJsonObject last;
    for (const QJsonObject &line : relaunched) {
        if (line.value("step").toString() == u"state") {
            last = line.value("value").toObject();
        }
    }
    EXPECT_EQ(last.value("currentVersion").toString(), "1.0.1+101");
    EXPECT_FALSE(last.value("previousInstallFailed").toBool());
    const std::optional<QJsonObject> status = test::lineOfStep(relaunched, "queryInstallTransaction");
    ASSERT_TRUE(status.has_value()) << diagnostics();
    const QJsonObject value = status->value("value").toObject();
    EXPECT_EQ(value.value("transactionId").toString(), transaction);
    EXPECT_EQ(value.value("state").toString(), "completed");
    EXPECT_EQ(value.value("resultCode").toString(), "succeeded");

    // On disk: the new bundle alone at the install location, no marker, no stage.
    EXPECT_EQ(platform::xmlPlistString(application + "/Contents/Info.plist", "CFBundleShortVersionString"), "1.0.1");
    EXPECT_TRUE(content(application + "/Contents/MacOS/quorvane") == newExecutable);
    EXPECT_EQ(besideTheApplication(), QStringList{"Quorvane.app"});
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_EQ(stages(), QStringList());
}

// An application in a folder this user cannot write: the check already says that an
// administrator must update, and nothing of the release is downloaded; no recovery
// marker is written, no install helper started, and the installed application, its
// folder and the helper's journal are as they were. A kill at any moment of this
// attempt finds the same: nothing of the install was ever written.
TEST_F(UpdateFeatureProcessTest, AnApplicationInAFolderThisUserCannotWriteIsRefusedBeforeAnythingIsWritten)
{
    test::UnwritableFolder unwritable(dir.filePath("Applications"));
    if (!unwritable.held()) {
        QV_SKIP_MISSING() << "no folder can be made unwritable for this user here";
    }
    EXPECT_EQ(runApplication(), 0) << diagnostics();
    unwritable.release();

    const QList<QJsonObject> lines = test::jsonLines(report);
    const QStringList refused{"UpdateStatus.checking", "UpdateStatus.administratorRequired"};
    EXPECT_TRUE(statuses(lines, lines.first().value("pid").toInteger()).join(' ').endsWith(refused.join(' ')))
        << diagnostics();
    EXPECT_FALSE(test::lineOfStep(lines, "restartApp").has_value()) << diagnostics();
    EXPECT_TRUE(feed.requests(QStringLiteral("1.0.1/Quorvane.zip")).isEmpty()) << "the release was downloaded";
    EXPECT_TRUE(feed.requests(QStringLiteral("1.0.1/release.json")).size() == 1);

    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_FALSE(QFile::exists(state + "/quorvane/install-helper")) << "the helper was never started";
    EXPECT_EQ(besideTheApplication(), QStringList{"Quorvane.app"});
    EXPECT_EQ(platform::xmlPlistString(application + "/Contents/Info.plist", "CFBundleShortVersionString"), "1.0.0");
    EXPECT_TRUE(content(application + "/Contents/MacOS/quorvane") == oldExecutable);
    EXPECT_EQ(stages(), QStringList()) << "nothing was staged";
}

// The application killed in the middle of its update work: the next start, once its
// recovery is settled, leaves no byte of that work in the user's cache, and tells the
// user of no failure (none was ever known).
TEST_F(UpdateFeatureProcessTest, KilledUpdateWorkIsGoneAfterTheNextStart)
{
    const QString artifact = QStringLiteral("1.0.1/Quorvane.zip");
    struct Row {
        const char *name;
        // Readies the feed before the start.
        std::function<void()> arrange;
        // True once the work the kill is to interrupt is on disk.
        std::function<bool()> reached;
    };
    const auto hasEntry = [this](const QString &suffix) {
        return [this, suffix] {
            for (const QString &entry : updateWork()) {
                if (entry.endsWith(suffix) || QFileInfo(entry).fileName().startsWith(suffix)) {
                    return true;
                }
            }
            return false;
        };
    };
    const Row rows[] = {
        {"during the download",
         // The download stops after its first bytes and stays open.
         [&] { feed.script(artifact, {devcloud::ReleaseFeed::Answer::stalled(64 * 1024, 600s)}); },
         hasEntry(QStringLiteral(".part"))},
        {"during the unpacking", [] {}, hasEntry(QStringLiteral(".updrover_extract_"))},
    };
    const auto key = devcloud::ReleaseSigningKey::load(QStringLiteral(QV_RELEASE_SIGNING_KEY_FILE));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        feed.clearScripts();
        feed.removeFile(QStringLiteral("app-archive.json"));
        QFile::remove(report);
        row.arrange();
        QProcess process;
        startApplication(process);
        ASSERT_TRUE(test::pumpUntil([&] { return row.reached() || process.state() == QProcess::NotRunning; }, 240s))
            << diagnostics();
        ::kill(pid_t(process.processId()), SIGKILL);
        ASSERT_TRUE(process.waitForFinished(30000));
        ASSERT_FALSE(updateWork().isEmpty()) << "the kill came after the work: " << diagnostics();

        // The next start: nothing is offered any more, and the interrupted work is gone.
        feed.setFile(QStringLiteral("app-archive.json"), devcloud::noReleaseIndex(key));
        QFile::remove(report);
        EXPECT_EQ(runApplication(), 0) << diagnostics();
        EXPECT_EQ(updateWork(), QStringList()) << diagnostics();
        const QList<QJsonObject> lines = test::jsonLines(report);
        for (const QJsonObject &line : lines) {
            EXPECT_FALSE(line.value("value").toObject().value("previousInstallFailed").toBool()) << diagnostics();
        }
        EXPECT_EQ(besideTheApplication(), QStringList{"Quorvane.app"});
        EXPECT_FALSE(QFile::exists(marker));
    }
}

TEST_F(UpdateCompositionTest, DiskImagesAndInstallerPackagesEndWithTheToolsOwnRefusalAndLeaveNoStage)
{
    const struct {
        const char *kind;
        const char *refusal;
        const char *tool;
    } cases[] = {
        {"dmg", "hdiutil: attach failed - disk images cannot be mounted on this system", "/usr/bin/hdiutil"},
        {"pkgInstaller", "pkgutil: installer packages cannot be expanded on this system", "/usr/sbin/pkgutil"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        tools.clearRuns();
        publish(QString::fromLatin1(c.kind));
        const auto client = makeClient();
        const auto check = qv::test::runTask(client->checkForUpdate(), 30s);
        ASSERT_TRUE(check);
        QString failure;
        try {
            qv::test::runTask(client->downloadVerifyAndStage(check), 60s);
        } catch (const updrover::UpdateProcessError &error) {
            failure = error.message();
            EXPECT_EQ(error.executable(), c.tool);
        } catch (const updrover::UpdateError &error) {
            failure = QStringLiteral("other: ") + error.message();
        }
        EXPECT_TRUE(failure.contains(QLatin1StringView(c.refusal))) << failure.toStdString();
        EXPECT_FALSE(failure.contains("no such tool")) << failure.toStdString();
        EXPECT_EQ(stages(), QStringList()) << "a failed staging removes its stage";
    }
}

} // namespace
} // namespace qv

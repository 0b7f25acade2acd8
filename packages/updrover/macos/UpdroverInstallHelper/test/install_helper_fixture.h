#pragma once

// An installed application, a stage of its next version and the request the update kit
// writes for it, all on disk for one test: the target bundle's executable is a copy of
// "cat", so the caller is a real process running the target, which ends when the test
// closes its input.

#include "packages/updrover/macos/UpdroverInstallHelper/install_helper_engine.h"
#include "packages/updrover/macos/UpdroverKit/helper_protocol_messages.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_request.h"
#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"
#include "packages/updrover/macos/UpdroverInstallHelper/caller_exit.h"
#include "packages/updrover/shared/test/zip_fixture_builder.h"

#include <optional>
#include <QProcess>

#include <memory>

namespace qv::installhelper::test {

namespace sf = updrover::stagefixture;
namespace zf = updrover::zipfixture;
using updroverkit::test::fileUrl;
using updroverkit::test::InstallStage;

inline const QString policyID = QStringLiteral("com.quorvane.install-policy");
inline const QString helperIdentity = updrover::shared::sha256DigestText("install helper build");

// Acts at one named step of the helper for as long as it lives.
class AtStopPoint {
public:
    AtStopPoint(const QString &step, std::function<void()> act)
    {
        setStopPointHandler([step, act = std::move(act)](const QString &reached) {
            if (reached == step) {
                act();
            }
        });
    }
    ~AtStopPoint() { setStopPointHandler({}); }
    AtStopPoint(const AtStopPoint &) = delete;
    AtStopPoint &operator=(const AtStopPoint &) = delete;
};

class InstallFixture {
public:
    InstallFixture()
    {
        // The running version: Info.plist, the executable the caller runs, one resource.
        sf::writeFile(targetPath() + "/Contents/Info.plist", info("2.0.0", "200"));
        sf::makeDirectory(targetPath() + "/Contents/MacOS");
        QFile::copy(QStringLiteral("/bin/cat"), targetPath() + "/Contents/MacOS/quorvane");
        QFile(targetPath() + "/Contents/MacOS/quorvane").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        sf::writeFile(targetPath() + "/Contents/Resources/version.txt", "old\n");

        // The next version, as a ZIP and as the updater unpacked it into the stage.
        newFiles = {{"Quorvane.app/Contents/Info.plist", info("2.1.0", "210")},
                    {"Quorvane.app/Contents/MacOS/quorvane", "#!new executable\n"},
                    {"Quorvane.app/Contents/Resources/version.txt", "new\n"}};
    }

    ~InstallFixture()
    {
        if (caller) {
            caller->kill();
            caller->waitForFinished(5000);
        }
    }

    static QByteArray info(const QString &version, const QString &build)
    {
        using updroverkit::test::xmlString;
        return updroverkit::test::infoPlist(
            {{"CFBundleIdentifier", xmlString("com.quorvane.app")},
             {"CFBundleShortVersionString", xmlString(version)},
             {"CFBundleVersion", xmlString(build)},
             {"CFBundleExecutable", xmlString("quorvane")},
             {"UpdroverInstallPolicyID", xmlString(policyID)},
             {"UpdroverInstallHelperServiceID", xmlString("com.quorvane.install-helper")},
             {"UpdroverInstallHelperRequirement",
              xmlString("identifier \"com.quorvane.install-helper\"")}});
    }

    QString targetPath() const { return apps.path() + "/Quorvane.app"; }

    // The artifact for `files`, and the same files in the stage, sealed.
    // `artifact`, when given, is sealed as the artifact in place of the ZIP of `zipped`.
    void buildStage(const QList<std::pair<QByteArray, QByteArray>> &zipped,
                    const std::optional<QByteArray> &artifact = std::nullopt)
    {
        zf::Builder zip;
        for (const auto &[name, content] : zipped) {
            zip.add(zf::file(name, content, name.endsWith("MacOS/quorvane") ? 0755 : 0644));
        }
        stage.artifact = artifact ? *artifact : zip.bytes();
        for (const auto &[name, content] : newFiles) {
            sf::writeFile(stage.root + u'/' + QString::fromUtf8(name), content);
        }
        sf::writeFile(stage.root + "/.updrover_artifact.zip", stage.artifact);
        stage.built = true;
        stage.written = stage.signedManifest(stage.signingKey);
        sf::writeFile(stage.manifestPath(),
                      QByteArray::fromStdString(updrover::shared::sortJsonValue(stage.written).dump(2)));
        stage.seal();
    }
    void buildStage() { buildStage(newFiles); }

    // Moves the stage into this user's private staging folder ("updrover-stages", 0700),
    // where the updater keeps its stages.
    void moveStageIntoStagingFolder()
    {
        const QString folder = stage.dir.path() + "/updrover-stages";
        QDir().mkdir(folder);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString moved = folder + u'/' + QFileInfo(stage.root).fileName();
        QDir().rename(stage.root, moved);
        stage.root = moved;
    }

    // Starts the caller: the target's executable, running until its input closes.
    void startCaller()
    {
        if (caller) {
            caller->closeWriteChannel();
            caller->waitForFinished(5000);
        }
        caller = std::make_unique<QProcess>();
        caller->start(targetPath() + "/Contents/MacOS/quorvane", {});
        caller->waitForStarted(5000);
    }
    void endCaller() { caller->closeWriteChannel(); }

    // The request document exactly as the update kit writes it for this stage and caller.
    QByteArray request(std::int32_t processID = 0)
    {
        const std::int32_t pid = processID ? processID : std::int32_t(caller->processId());
        updroverkit::MacInstallRequestEvidence evidence;
        evidence.policyID = policyID;
        evidence.packageID = QStringLiteral("com.quorvane.app");
        evidence.processStartIdentity = processStartIdentity(pid);
        evidence.executableSHA256 = updrover::shared::sha256DigestText(sf::readFile(targetPath() + "/Contents/MacOS/quorvane"));
        evidence.signerIdentity = QStringLiteral("identifier \"com.quorvane.app\"");
        evidence.targetClass = QStringLiteral("applicationBundle");
        evidence.executableRelativePath = QStringLiteral("Contents/MacOS/quorvane");
        evidence.currentVersion = QStringLiteral("2.0.0");
        evidence.currentBuildNumber = 200;
        evidence.currentPackageIdentitySHA256 = sf::digestA;
        evidence.targetIdentityProofSHA256 = evidence.executableSHA256;
        evidence.requestNonce = QString(43, u'n');
        const updroverkit::MacInstallRequest request(stage.verify());
        return request.helperRequestData(transactionID, pid, fileUrl(targetPath()), evidence);
    }

    InstallHelperSettings settings() const
    {
        InstallHelperSettings settings;
        settings.endpointIdentitySHA256 = helperIdentity;
        settings.trustedReleasePublicKeys = stage.trustedKeys();
        settings.applicationPackageID = QStringLiteral("com.quorvane.app");
        settings.policyID = policyID;
        settings.allowedTargetPath = targetPath();
        settings.callerExitTimeoutMilliseconds = 20000;
        settings.now = [this] { return clock; };
        return settings;
    }

    std::unique_ptr<InstallHelperEngine> engine() const
    {
        return std::make_unique<InstallHelperEngine>(settings(), InstallJournal(state.path() + "/journal"));
    }

    QByteArray statusCommand(const QString &operation) const
    {
        return updroverkit::HelperProtocolMessages::statusCommandData(operation, policyID, transactionID);
    }

    updroverkit::InstallTransactionStatus query(InstallHelperEngine &helper) const
    {
        return updroverkit::HelperProtocolMessages::parseTransactionStatus(
            helper.handle("queryTransaction", statusCommand("queryTransaction")), transactionID, helperIdentity);
    }
    // A recovery asked by `origin` (none: a process the helper cannot name).
    updroverkit::InstallTransactionStatus recover(InstallHelperEngine &helper,
                                                  const std::optional<RequestOrigin> &origin = std::nullopt) const
    {
        return updroverkit::HelperProtocolMessages::parseRecoveryResult(
            helper.handle("recoverPendingInstall", statusCommand("recoverPendingInstall"), origin), transactionID,
            helperIdentity);
    }
    // The caller as a requester names itself.
    RequestOrigin callerOrigin() const
    {
        const std::int32_t pid = std::int32_t(caller->processId());
        return RequestOrigin{pid, processStartIdentity(pid)};
    }

    QString workPath() const { return apps.path() + "/.updrover-install-" + transactionID; }

    QTemporaryDir apps;
    QTemporaryDir state;
    InstallStage stage;
    QList<std::pair<QByteArray, QByteArray>> newFiles;
    std::unique_ptr<QProcess> caller;
    QString transactionID = updrover::shared::newUuidV4Text();
    std::int64_t clock = 1'800'000'000'000;
};

} // namespace qv::installhelper::test

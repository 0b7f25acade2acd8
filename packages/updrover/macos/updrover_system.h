#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_install_request.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"
#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"

#include <qcoro/qcorotask.h>

#include <QMap>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>
#include <memory>
#include <optional>

namespace qv::platform {
class CodeSigning;
class MacApplicationRestartReservation;
} // namespace qv::platform

namespace qv::updrover_macos {

// The install helper as the update channel drives it: prepare, commit after exit, and the
// two questions about a transaction after a relaunch. Each call is synchronous and throws
// the helper client's errors.
class MacInstallHelperClient {
public:
    virtual ~MacInstallHelperClient() = default;

    virtual std::shared_ptr<updroverkit::MacInstallReservation> prepareInstall(const updroverkit::MacInstallRequest &request,
                                                                               const QString &transactionID) = 0;
    virtual updroverkit::InstallTransactionStatus
    commitAfterExit(const std::shared_ptr<updroverkit::MacInstallReservation> &reservation) = 0;
    virtual updroverkit::InstallTransactionStatus queryTransaction(const QString &transactionID) = 0;
    virtual updroverkit::InstallTransactionStatus recoverPendingInstall(const QString &transactionID) = 0;
};

// Where the running application lives and the folders its location is judged by.
struct InstallLocationRoots {
    // "/Applications" on the real system; tests use a temporary folder.
    QString applications = QStringLiteral("/Applications");
    QString volumes = QStringLiteral("/Volumes");
    QString homeDirectory;
    // The user's first Downloads folder; none when the system names none.
    std::optional<QString> downloads;
};

// What the update channel's native end reaches outside itself. The standard set talks to
// this process and system; tests replace single members. Every call builds the kit objects
// it needs afresh through these factories and drops them when it ends.
struct UpdroverSystem {
    // The running application's bundle (its location, unstandardised) and information
    // dictionary; none when the process runs from no bundle the system knows.
    std::function<std::optional<QString>()> mainBundlePath;
    std::function<std::optional<QVariantMap>()> mainBundleInfo;
    std::function<std::optional<QString>()> mainExecutablePath;
    // Who installs an update of the running application ("user", "administrator" or
    // "none", see currentInstallRoute); none when there is no bundle or no such rule.
    std::function<std::optional<QString>()> installRoute;
    // The operating system's version text.
    std::function<QString()> operatingSystemVersion;
    // Opens the system's page for background items; none where the system has no such page.
    std::optional<std::function<void()>> openBackgroundItemsSettings;

    // The release keys sealed into the install helper. Throws MacInstallPreparationError.
    std::function<updroverkit::TrustedReleasePublicKeys()> trustedReleasePublicKeys;
    updroverkit::MacVerifiedStageLoader loadVerifiedStage;
    std::function<std::unique_ptr<MacInstallHelperClient>()> makeInstallHelper;
    // The bytes this user may still write on the file system that holds `folder`; none
    // when that cannot be told (nothing is then refused for want of room).
    std::function<std::optional<std::int64_t>(const QString &folder)> availableBytes;
    // The process environment, by variable name.
    std::function<QMap<QString, QString>()> environment;
    // Whether an install may go without relaunching (environment, bundle identifier,
    // bundle location): only the smoke-test host, and only in builds with test hooks.
    std::function<bool(const QMap<QString, QString> &, const std::optional<QString> &, const QString &)>
        relaunchSuppressed;

    // A relaunch that waits for this process to end and then for the installed version;
    // returned uncommitted. Throws platform::MacApplicationRestartError.
    std::function<std::shared_ptr<platform::MacApplicationRestartReservation>()> prepareRestart;
    // A plain relaunch, committed on return. Throws platform::MacApplicationRestartError.
    std::function<void()> scheduleRestart;

    std::function<InstallLocationRoots()> locationRoots;
    // Moves a file or folder within one file system; the error, or none.
    std::function<std::error_code(const std::filesystem::path &from, const std::filesystem::path &to)> moveItem;
    // Launches the application bundle at the path; the error's description, or none.
    std::function<QCoro::Task<std::optional<QString>>(QString bundlePath)> openApplication;
    // A fresh random UUID in its upper-case text form.
    std::function<QString()> newUppercaseUuid;

    // Ends the application through its orderly path (the event loop returns, every
    // object is destroyed, threads are joined). Never hides to the tray.
    std::function<void()> terminate;

    // This process and system.
    static UpdroverSystem standard();
};

// Who installs an update of the running application: this user's own helper when the user
// can write the bundle's folder; root's daemon, started through polkit, when an
// administrator can authorise that; nobody otherwise.
enum class MacInstallRoute { user, administrator, none };
MacInstallRoute currentInstallRoute(const QString &executable);

// The code signing the product checks with: signature records under the deployment's
// trust root.
std::shared_ptr<const platform::CodeSigning> productCodeSigning();

} // namespace qv::updrover_macos

#pragma once

#include "packages/updrover/src/core/desktop_version_info.h"
#include "packages/updrover/src/core/release_public_keys.h"
#include "runtime/core/error.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qv::updrover {
class UpdateRecoveryStore;
class UpdroverController;
} // namespace qv::updrover

namespace qv {

enum class UpdateCheckKind { upToDate, available, administratorRequired };
enum class UpdateRestartKind { scheduled, approvalRequired };

// "UpdateCheckKind.available" and the like.
QString enumText(UpdateCheckKind kind);
QString enumText(UpdateRestartKind kind);

struct UpdateCheckData {
    UpdateCheckKind kind = UpdateCheckKind::upToDate;
    std::optional<QString> availableVersion;
    std::optional<QUrl> installerUrl;
    // The release cannot be applied in place: only its installer can bring it.
    bool freshInstallRequired = false;
};

// A failure of the update service; its text is "UpdateServiceException: " and the cause's.
class UpdateServiceException : public Error {
public:
    explicit UpdateServiceException(std::exception_ptr cause);
    explicit UpdateServiceException(const QString &text);
    const std::exception_ptr &cause() const { return _cause; }

private:
    std::exception_ptr _cause;
};

// What the service needs of the application around it.
struct UpdateServiceEnvironment {
    // The embedded update profile (JSON text).
    QByteArray profile;
    // The application's support folder; the recovery marker lives below it.
    std::function<QString()> applicationSupportDirectory;
    // Makes the updater engine for the profile's feed, the recovery store and the keys.
    std::function<std::shared_ptr<updrover::UpdroverController>(QUrl feed, std::shared_ptr<updrover::UpdateRecoveryStore>,
                                                                 updrover::ReleasePublicKeyEntries keys)>
        makeController;
    // The running application's version.
    std::function<QCoro::Task<std::optional<updrover::DesktopVersionInfo>>()> currentVersionInfo;
    // Opens an address in the default browser; false when nothing opened it.
    std::function<bool(const QUrl &)> openUrl;
};

// Owns the embedded update profile and the updater engine made from it.
class UpdateService {
public:
    explicit UpdateService(UpdateServiceEnvironment environment);
    virtual ~UpdateService();

    // The running version for display (name+build, name, or raw), or none. The first call
    // reads the profile, makes the engine and settles an install an earlier run left.
    virtual QCoro::Task<std::optional<QString>> initialize();
    virtual QCoro::Task<UpdateCheckData> checkForUpdates();
    virtual QCoro::Task<void> downloadUpdate();
    virtual QCoro::Task<UpdateRestartKind> restartApp();
    virtual QCoro::Task<void> openInstaller(QUrl url);
    virtual QCoro::Task<void> openMacOSBackgroundItemsSettings();
    virtual QCoro::Task<void> dispose();

    const std::shared_ptr<updrover::UpdroverController> &controller() const { return _controller; }

    // True once initialize found that the install an earlier run handed over did not
    // complete (rolled back, failed or never confirmed).
    virtual bool previousInstallFailed() const { return _previousInstallFailed; }

private:
    std::shared_ptr<updrover::UpdroverController> requireController() const;

    UpdateServiceEnvironment _environment;
    std::shared_ptr<updrover::UpdroverController> _controller;
    bool _previousInstallFailed = false;
};

// The release index address and the release keys of a profile; FormatError-like
// failures with the profile's messages.
struct UpdateProfile {
    QUrl feedUrl;
    updrover::ReleasePublicKeyEntries publicKeys;

    static UpdateProfile parse(const QByteArray &text);
};

// A profile that cannot be used.
class UpdateProfileError : public Error {
public:
    using Error::Error;
};

} // namespace qv

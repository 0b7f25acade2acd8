/*
 * Builds the updater engine from the embedded profile and translates its results and errors into
 * the feature's own types. initialize() has to come first: checking, downloading, restarting and
 * opening the system settings get the engine from requireController(), which throws without one.
 * Opening an installer and disposing work without it. Operations that await the engine hold their
 * own pointer to it, so a dispose() in between does not destroy it under them.
 */
#include "apps/desktop/features/update/services/update_service.h"

#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/updrover_controller.h"
#include "runtime/async/state_error.h"
#include "runtime/core/json.h"

#include <QDir>

namespace qv {

namespace {

const char *const kNotInitialized = "The update service has not been initialized.";

// Where a release's installer can be fetched from, when it has one.
std::optional<QUrl> installerAddress(const updrover::UpdroverController &controller,
                                     const updrover::ReleaseDescriptor &descriptor)
{
    // An address the engine gives for a fresh install wins over the release's own artifact; an
    // empty one falls through to it.
    const auto &fresh = controller.freshInstall();
    if (fresh && !fresh->downloadUrl.isEmpty()) {
        return fresh->downloadUrl;
    }
    // Only these kinds count as installers. A "zip" release without a fresh-install address
    // therefore has no installer address at all.
    const QString &kind = descriptor.artifact.kind;
    if (kind == u"dmg" || kind == u"pkgInstaller" || kind == u"innoInstaller") {
        return descriptor.artifact.url;
    }
    return std::nullopt;
}

// Nothing is masked at this level; the repository masks the text before logging or rethrowing it.
QString causeText(const std::exception_ptr &cause)
{
    return updrover::describeUpdateError(cause);
}

} // namespace

QString enumText(UpdateCheckKind kind)
{
    // Indexed by the enumerator's value, so the order must match the enum: administratorRequired
    // is 2 and picks the third name. A new enumerator needs its name here.
    static const char *const names[] = {"upToDate", "available", "administratorRequired"};
    return QStringLiteral("UpdateCheckKind.") + QLatin1StringView(names[static_cast<int>(kind)]);
}

QString enumText(UpdateRestartKind kind)
{
    // The same rule as above: names follow the order of UpdateRestartKind.
    static const char *const names[] = {"scheduled", "approvalRequired"};
    return QStringLiteral("UpdateRestartKind.") + QLatin1StringView(names[static_cast<int>(kind)]);
}

UpdateServiceException::UpdateServiceException(std::exception_ptr cause)
    : Error(("UpdateServiceException: " + causeText(cause)).toStdString()), _cause(std::move(cause))
{
}

// Leaves the cause null, so check cause() before rethrowing it.
UpdateServiceException::UpdateServiceException(const QString &text)
    : Error(("UpdateServiceException: " + text).toStdString())
{
}

// Accepts a profile whole or not at all: one bad key rejects it instead of being skipped, so the
// engine never starts with fewer keys than the profile lists.
UpdateProfile UpdateProfile::parse(const QByteArray &text)
{
    // With exceptions turned off, malformed text gives a discarded value. That is not an object,
    // so bad syntax and a wrong top-level type end in the same error.
    const Json document = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    if (!document.is_object()) {
        throw UpdateProfileError("The updrover profile must be a JSON object.");
    }
    UpdateProfile profile;
    const auto feed = document.find("feedUrl");
    // A feedUrl that is absent, not a string or only blanks becomes empty here and is reported as
    // missing.
    const QString feedText =
        feed != document.end() && feed->is_string() ? QString::fromStdString(feed->get<std::string>()).trimmed() : QString();
    if (feedText.isEmpty()) {
        throw UpdateProfileError("The updrover profile is missing feedUrl.");
    }
    profile.feedUrl = QUrl(feedText);
    const auto keys = document.find("publicKeys");
    if (keys == document.end() || !keys->is_object() || keys->empty()) {
        throw UpdateProfileError("The updrover profile does not contain public keys.");
    }
    for (const auto &[id, value] : keys->items()) {
        if (!value.is_string() || value.get<std::string>().empty()) {
            throw UpdateProfileError("The updrover profile contains an invalid public key.");
        }
        profile.publicKeys.append({QString::fromStdString(id), QString::fromStdString(value.get<std::string>())});
    }
    return profile;
}

UpdateService::UpdateService(UpdateServiceEnvironment environment) : _environment(std::move(environment)) {}

UpdateService::~UpdateService() = default;

std::shared_ptr<updrover::UpdroverController> UpdateService::requireController() const
{
    if (!_controller) {
        throw StateError(kNotInitialized);
    }
    return _controller;
}

QCoro::Task<std::optional<QString>> UpdateService::initialize()
{
    // Only the first call builds the engine and settles the earlier install; later ones just read
    // the version. If the profile is refused, no engine is stored and the next call tries again.
    if (!_controller) {
        const UpdateProfile profile = UpdateProfile::parse(_environment.profile);
        const QString support = _environment.applicationSupportDirectory();
        auto store = std::make_shared<updrover::JsonFileUpdateRecoveryStore>(
            QDir(support).filePath(QStringLiteral("updates/pending-install-stable.json")));
        auto controller = _environment.makeController(profile.feedUrl, std::move(store), profile.publicKeys);
        // Stored before the await, so a call arriving during recovery finds this engine and does
        // not build a second one.
        _controller = controller;
        co_await controller->recoverPendingInstall();
        // Has to follow the recovery, whose outcome is read from the engine's state.
        _previousInstallFailed = std::holds_alternative<updrover::UpdateFailed>(controller->state());
    }
    const std::optional<updrover::DesktopVersionInfo> version = co_await _environment.currentVersionInfo();
    if (!version) {
        co_return std::nullopt;
    }
    // Name 1.0.1 with build 101 gives "1.0.1+101", and the name alone gives "1.0.1". A build
    // number without a name is not shown; the raw version is used instead.
    if (version->versionName && version->buildNumber) {
        QString text = *version->versionName;
        text += u'+';
        text += QString::number(*version->buildNumber);
        co_return text;
    }
    if (version->versionName) {
        co_return version->versionName;
    }
    co_return version->rawVersion;
}

// Failed, up-to-date and administrator-required results leave early; what remains is treated as an
// offered release.
QCoro::Task<UpdateCheckData> UpdateService::checkForUpdates()
{
    const auto controller = requireController();
    const updrover::ManualUpdateCheckResult result = co_await controller->checkForUpdates();
    if (const auto *failed = std::get_if<updrover::ManualUpdateCheckFailed>(&result)) {
        throw UpdateServiceException(failed->error);
    }
    if (std::holds_alternative<updrover::ManualUpdateCheckUpToDate>(result)) {
        co_return UpdateCheckData{};
    }
    if (const auto *unreachable = std::get_if<updrover::ManualUpdateCheckAdministratorRequired>(&result)) {
        // Offered, but no install route reaches this application: nothing to download.
        UpdateCheckData data;
        data.kind = UpdateCheckKind::administratorRequired;
        data.availableVersion = unreachable->descriptor.version;
        co_return data;
    }
    // The visitor must compile for every alternative, even those handled above, hence the fallback
    // for types without a descriptor. A new alternative without one must be handled before this
    // point, or it would be reported as available with an empty descriptor.
    const updrover::ReleaseDescriptor descriptor = std::visit(
        [](const auto &offered) -> updrover::ReleaseDescriptor {
            if constexpr (requires { offered.descriptor; }) {
                return offered.descriptor;
            } else {
                return {};
            }
        },
        result);
    UpdateCheckData data;
    data.kind = UpdateCheckKind::available;
    data.availableVersion = descriptor.version;
    data.installerUrl = installerAddress(*controller, descriptor);
    // Both conditions are needed, because the flag sends the user to the installer's address. A
    // fresh-install result with no address leaves it false, and so does an ordinary offer of a
    // "dmg", although that has an address.
    data.freshInstallRequired =
        std::holds_alternative<updrover::ManualUpdateCheckFreshInstallRequired>(result) && data.installerUrl.has_value();
    co_return data;
}

QCoro::Task<void> UpdateService::downloadUpdate()
{
    const auto controller = requireController();
    co_await controller->downloadUpdate();
}

// An approval the system still wants is an expected outcome, so that one error becomes a result.
// Any other is rethrown unchanged, keeping its type for the caller.
QCoro::Task<UpdateRestartKind> UpdateService::restartApp()
{
    const auto controller = requireController();
    std::exception_ptr failure;
    try {
        co_await controller->restartApp();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return UpdateRestartKind::scheduled;
    }
    if (updrover::isMacOSPrivilegedHelperApprovalRequiredError(failure)) {
        co_return UpdateRestartKind::approvalRequired;
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> UpdateService::openInstaller(QUrl url)
{
    if (!_environment.openUrl(url)) {
        throw UpdateServiceException(QStringLiteral("No app opened %1").arg(url.toString()));
    }
    // Nothing is awaited here, so this statement is what makes the function a coroutine and lets
    // the exception above travel in the task.
    co_return;
}

QCoro::Task<void> UpdateService::openMacOSBackgroundItemsSettings()
{
    const auto controller = requireController();
    co_await controller->openMacOSBackgroundItemsSettings();
}

QCoro::Task<void> UpdateService::dispose()
{
    // Does nothing before initialize() or on a second call. Dropping the pointer makes
    // requireController() throw again and lets a later initialize() build a new engine.
    if (_controller) {
        _controller->dispose();
        _controller.reset();
    }
    co_return;
}

} // namespace qv

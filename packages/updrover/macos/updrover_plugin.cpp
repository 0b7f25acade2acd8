/*
 * Serves the app's update calls on one method channel, from version questions to handing a staged
 * release to the install helper. The handler picks the method by name: quick questions are
 * answered on the spot while a busy flag is set, and slow work goes through a queue to a worker
 * thread, one piece after another. That work carries copies of what it needs and never the plugin,
 * which may be destroyed before it ends. A successful install, restart or move finally asks the
 * application to quit, queued so that the reply goes out first.
 */
#include "packages/updrover/macos/updrover_plugin.h"

#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_preparation.h"
#include "packages/updrover/macos/updrover_test_hooks.h"
#include "packages/updrover/shared/enum_text.h"
#include "platform/restart/mac_application_restarter.h"
#include "runtime/async/worker_thread.h"
#include "runtime/instance/ui_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace qv::updrover_macos {

namespace {

using updroverkit::InstallTransactionResultCode;
using updroverkit::InstallTransactionState;
using updroverkit::InstallTransactionStatus;
using updroverkit::MacInstallClientError;
using updroverkit::MacInstallPreparationDiagnostic;
using updroverkit::MacInstallPreparationError;
using updroverkit::MacInstallPreparationPhase;

// Shared by all checks in handleInstallUpdate, so a refusal does not say which argument failed.
const QString kInstallArgumentsMessage = QStringLiteral("installUpdate requires the canonical signed handoff payload.");
// Covers an empty id and missing arguments too.
const QString kTransactionArgumentMessage = QStringLiteral("transactionId must be a string.");

// This only searches; it is the \A and \z in the patterns that make a match cover the whole text.
// A pattern without them would accept a match in the middle.
bool matchesWhole(const QString &text, const QRegularExpression &pattern)
{
    return pattern.match(text).hasMatch();
}

// Exactly 64 lower case hex digits. \z is used because $ would also match before a final line
// break, so a digest followed by "\n" would pass.
const QRegularExpression &digestPattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    return pattern;
}

// The lower case form of a version 4 UUID. In "0f8fad5b-d9cb-469f-a165-70867728950e" the third
// group must begin with 4 and the fourth with 8, 9, a or b, so "169f" or "c165" in those places is
// refused.
const QRegularExpression &transactionPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\z"));
    return pattern;
}

// A string member of a map with string keys; none when absent or not a string.
std::optional<QString> stringMember(const QCborMap &map, const QString &key)
{
    // An absent key yields an undefined value, which is not a string either, so one test covers
    // both cases.
    const QCborValue value = map.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// An empty map passes; the callers find out about missing keys when they look for them.
bool hasOnlyStringKeys(const QCborMap &map)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!it.key().isString()) {
            return false;
        }
    }
    return true;
}

// A map with string keys, or none.
std::optional<QCborMap> stringKeyedMap(const QCborValue &arguments)
{
    // Null, undefined and lists all end here, so a call without arguments is treated like one with
    // the wrong kind.
    if (!arguments.isMap()) {
        return std::nullopt;
    }
    QCborMap map = arguments.toMap();
    if (!hasOnlyStringKeys(map)) {
        return std::nullopt;
    }
    return map;
}

// Missing bundle information and a key without a usable string both become null, so the app sees
// "unknown" and not an error.
QCborValue stringOrNull(const std::optional<QVariantMap> &info, const QString &key)
{
    if (!info) {
        return QCborValue(QCborValue::Null);
    }
    const std::optional<QString> value = updroverkit::macInfoString(*info, key);
    return value ? QCborValue(*value) : QCborValue(QCborValue::Null);
}

// QMap iterates in key order, so the entries arrive sorted: action, phase, reason.
QCborMap stringMap(const QMap<QString, QString> &map)
{
    QCborMap result;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        result.insert(it.key(), it.value());
    }
    return result;
}

// An absolute path with "." and ".." applied and no trailing slash; links stay as they are.
QString standardized(const QString &path)
{
    // cleanPath works on the text alone, so the path need not exist. "/a/./b/../c/" becomes
    // "/a/c".
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
}

// The last path component, ignoring trailing slashes.
QString lastComponent(const QString &path)
{
    // QFileInfo gives an empty name for a path that ends in a slash, so
    // "/Applications/Quorvane.app/" has to lose it first to give "Quorvane.app". The size test
    // keeps a bare "/" from being emptied.
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/')) {
        trimmed.chop(1);
    }
    return QFileInfo(trimmed).fileName();
}

// Flips a flag for the synchronous part of a call.
class BusyScope {
public:
    // Sets the flag to true whatever it was, and the destructor sets it to false, not back to an
    // earlier value. Scopes on one flag must therefore not nest.
    explicit BusyScope(bool &busy) : _busy(busy) { _busy = true; }
    // Runs on a throw as well, so a failed call does not leave the plugin refusing later ones.
    ~BusyScope() { _busy = false; }
    // A copy would clear the flag a second time, possibly in the middle of another call.
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    // The flag must outlive the scope. A scope held across a co_await would also have other calls
    // refused for the whole wait.
    bool &_busy;
};

// Gives texts such as: Cannot move the copied app to "/Applications/Quorvane.app": Permission
// denied. The three values go into one arg call, so a "%1" inside a path is not taken for a
// placeholder.
QString describe(const std::error_code &error, const char *what, const std::filesystem::path &path)
{
    return QStringLiteral("%1 \"%2\": %3")
        .arg(QLatin1StringView(what), QString::fromStdString(path.string()), QString::fromStdString(error.message()));
}

// Looks at the link itself and does not follow it. A link whose target is gone still occupies the
// name, and a plain exists() would miss it.
bool somethingAt(const std::filesystem::path &path)
{
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// For leftovers only: an absent path is no error, and a failed removal must not hide the result
// the caller is about to report.
void removeQuietly(const std::filesystem::path &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The helper copies the signed release beside the bundle and unpacks it there before the
// exchange: the stage's files, once more, on the install folder's file system. A full
// disk is told as such, not as a helper that failed.
void requireRoomForInstall(const UpdroverSystem &system, const updroverkit::MacVerifiedStage &stage)
{
    // The check can only refuse when it knows enough. Without a bundle path, or without a function
    // that measures space, the install goes on.
    const std::optional<QString> bundle = system.mainBundlePath ? system.mainBundlePath() : std::nullopt;
    if (!bundle || !system.availableBytes) {
        return;
    }
    // Measured at the folder that holds the bundle, since that is where the helper unpacks.
    const std::optional<std::int64_t> available = system.availableBytes(QFileInfo(standardized(*bundle)).path());
    std::int64_t needed = 0;
    for (const updroverkit::StageProvenanceEntry &entry : stage.provenance.marker.entries) {
        needed += entry.length;
    }
    // What a file system keeps to itself and the journal's few writes.
    constexpr std::int64_t margin = 1024 * 1024;
    // Entries of 40,000,000 and 10,000,000 bytes need 51,048,576 free with the margin. Exactly
    // that much passes and one byte less throws. An unknown amount of free space passes too.
    if (available && *available < needed + margin) {
        throw MacInstallPreparationError(MacInstallPreparationError::Code::installVolumeFull);
    }
}

} // namespace

UpdroverPlugin::UpdroverPlugin(UpdroverSystem system)
    : _system(std::move(system))
{
}

// moveMacOSAppToApplications keeps its own pointer to this flag, so after a wait it can learn that
// the plugin is gone without touching it.
UpdroverPlugin::~UpdroverPlugin()
{
    *_alive = false;
}

// The wait comes before the registration, so no call can be answered while the old process may
// still run. _exit ends the process at once, without destructors or exit handlers.
void UpdroverPlugin::attach(UiInstance &instance)
{
    // A relaunched copy whose hand-off failed must never answer anything.
    if (!platform::MacApplicationRestarter::awaitRestartParentExitIfRequested()) {
        ::_exit(platform::kRestartHandOffFailedStatus);
    }
    registerWith(instance.hostMessenger());
}

void UpdroverPlugin::registerWith(BinaryMessenger &messenger)
{
    _channel = std::make_unique<MethodChannel>(QString(updroverChannelName), messenger);
    // The handler captures a plain this; the channel it is given to is a member of the same
    // plugin.
    _channel->setMethodCallHandler([this](MethodCall call) { return handle(std::move(call)); });
}

// The call is taken by value, so its method name and arguments live in the coroutine's frame and
// survive the waits below.
QCoro::Task<QCborValue> UpdroverPlugin::handle(MethodCall call)
{
    const QString &method = call.method;
    if (_busy) {
        // Only a nested event loop inside a running call could get here; answering it
        // would interleave two hand-offs.
        throw PlatformException(QStringLiteral("Busy"), QStringLiteral("Another update call is still being answered."));
    }
    // Handled before the busy scope below, because it waits for a launch and sets the flag itself
    // for the file work alone. A second scope around it would keep the flag set through that wait.
    if (method == u"moveMacOSAppToApplications") {
        bool replaceExisting = false;
        if (const std::optional<QCborMap> map = stringKeyedMap(call.arguments)) {
            const QCborValue value = map->value(QStringLiteral("replaceExisting"));
            // Only a real true allows replacing. A missing key, the number 1 or the string "true"
            // leaves an existing app in place.
            replaceExisting = value.isBool() && value.toBool();
        }
        co_return co_await moveMacOSAppToApplications(replaceExisting);
    }

    // These wait for the install helper, or for polkit while an administrator decides:
    // off the main thread, so the windows repaint and answer meanwhile.
    if (method == u"installUpdate") {
        co_return co_await handleInstallUpdate(call.arguments);
    }
    // The flag at the end picks the helper's call: false asks for the status, true asks for
    // recovery.
    if (method == u"queryInstallTransaction") {
        co_return co_await withTransactionID(call.arguments, false);
    }
    if (method == u"recoverPendingInstallTransaction") {
        co_return co_await withTransactionID(call.arguments, true);
    }
    if (method == u"getInstallRoute") {
        // The route asks polkit (pkcheck) for a folder this user cannot write.
        std::function<std::optional<QString>()> route = _system.installRoute;
        // Captures the function and not the plugin, since it may run after the plugin has gone. No
        // function, or no answer from it, becomes null.
        std::function<QCborValue()> work = [route]() -> QCborValue {
            const std::optional<QString> found = route ? route() : std::nullopt;
            return found ? QCborValue(*found) : QCborValue(QCborValue::Null);
        };
        co_return co_await offMainThread(std::move(work));
    }

    // From here on no branch waits, so the flag spans the whole answer and is cleared when the
    // coroutine leaves, by return or by throw.
    BusyScope busy(_busy);
    if (method == u"getPlatformVersion") {
        co_return QCborValue(QStringLiteral("macOS ") + _system.operatingSystemVersion());
    }
    if (method == u"restartApp") {
        co_return restartCurrentApplication();
    }
    if (method == u"getExecutablePath") {
        const std::optional<QString> path = _system.mainExecutablePath();
        co_return path ? QCborValue(*path) : QCborValue(QCborValue::Null);
    }
    if (method == u"getCurrentVersion") {
        // This is the build number, such as "200"; the version text, such as "2.0.0", comes with
        // getCurrentVersionInfo.
        co_return stringOrNull(_system.mainBundleInfo(), QStringLiteral("CFBundleVersion"));
    }
    if (method == u"getCurrentVersionInfo") {
        co_return currentVersionInfo();
    }
    if (method == u"checkMacOSInstallLocation") {
        co_return macOSInstallLocationStatus();
    }
    if (method == u"openMacOSBackgroundItemsSettings") {
        if (!_system.openBackgroundItemsSettings) {
            throw PlatformException(QStringLiteral("Unsupported"),
                                    QStringLiteral("Background item settings require macOS 13 or later."));
        }
        (*_system.openBackgroundItemsSettings)();
        co_return QCborValue(QCborValue::Null);
    }
    // Names are compared exactly, case included, so "InstallUpdate" ends here as well.
    throw MethodNotImplemented(QString(updroverChannelName), method);
}

// The bundle information is read once, so both values come from the same reading. Both keys are
// present in the reply even when their values are null.
QCborValue UpdroverPlugin::currentVersionInfo() const
{
    const std::optional<QVariantMap> info = _system.mainBundleInfo();
    QCborMap result;
    result.insert(QStringLiteral("version"), stringOrNull(info, QStringLiteral("CFBundleShortVersionString")));
    result.insert(QStringLiteral("buildNumber"), stringOrNull(info, QStringLiteral("CFBundleVersion")));
    return result;
}

// Queues the work behind earlier exchanges, runs it on a worker thread and resumes with its value.
// What the work throws comes out of the await here, so it may throw a PlatformException meant for
// the app.
QCoro::Task<QCborValue> UpdroverPlugin::offMainThread(std::function<QCborValue()> work)
{
    // Shared between this frame and the worker, so whichever ends first, the other still has a
    // valid place for the value.
    auto result = std::make_shared<QCborValue>();
    // The step is an ordinary function that returns a task, not a coroutine. Whatever must last is
    // copied into run, so nothing depends on the step's own captures after it returns.
    SerialQueue::Step step = [work = std::move(work), result]() -> QCoro::Task<void> {
        std::function<void()> run = [work, result] { *result = work(); };
        return onWorkerThread(std::move(run));
    };
    // Only the frame's own values are touched once this resumes: the plugin may be gone.
    QCoro::Task<void> queued = _exchanges.enqueue(std::move(step));
    co_await queued;
    // The worker has finished writing by the time the await returns, so no lock is needed.
    const QCborValue value = *result;
    co_return value;
}

// All arguments are checked here before anything is queued, so a refused call never reaches the
// helper and never waits behind another exchange.
QCoro::Task<QCborValue> UpdroverPlugin::handleInstallUpdate(QCborValue arguments)
{
    // Builds the exception and leaves the throw to the caller, so each check visibly ends the
    // function.
    const auto refuse = [] { return PlatformException(QStringLiteral("InvalidArguments"), kInstallArgumentsMessage); };
    const std::optional<QCborMap> map = stringKeyedMap(arguments);
    if (!map) {
        throw refuse();
    }
    const std::optional<QString> stagingPath = stringMember(*map, QStringLiteral("stagingPath"));
    if (!stagingPath || stagingPath->isEmpty()) {
        throw refuse();
    }
    const std::optional<QString> packageID = stringMember(*map, QStringLiteral("expectedPackageId"));
    if (!packageID || packageID->isEmpty()) {
        throw refuse();
    }
    const std::optional<QString> artifactSHA256 = stringMember(*map, QStringLiteral("expectedArtifactSha256"));
    if (!artifactSHA256 || !matchesWhole(*artifactSHA256, digestPattern())) {
        throw refuse();
    }
    const std::optional<QString> provenanceSHA256 = stringMember(*map, QStringLiteral("stageProvenanceSha256"));
    if (!provenanceSHA256 || !matchesWhole(*provenanceSHA256, digestPattern())) {
        throw refuse();
    }
    const std::optional<QString> transactionID = stringMember(*map, QStringLiteral("transactionId"));
    if (!transactionID || !matchesWhole(*transactionID, transactionPattern())) {
        throw refuse();
    }
    // The five keys were found above, so any further key makes the set differ.
    if (map->size() != 5) {
        throw refuse();
    }
    // Takes copies of the system functions and of the checked strings. The worker must not reach
    // back into the plugin or into this frame.
    std::function<QCborValue()> work = [system = _system, staging = *stagingPath, package = *packageID,
                                        artifact = *artifactSHA256, provenance = *provenanceSHA256,
                                        transaction = *transactionID] {
        prepareAndCommitInstall(system, staging, package, artifact, provenance, transaction);
        return QCborValue(QCborValue::Null);
    };
    // Copied before the wait, because _system may no longer exist when the coroutine resumes.
    const std::function<void()> terminate = _system.terminate;
    // A failed hand-off throws here, so the lines that end the application are reached only after
    // a commit.
    const QCborValue value = co_await offMainThread(std::move(work));
    // Committed: the application ends once this reply has reached the app, whether or
    // not this plugin still stands.
    terminateAfterReply(terminate);
    co_return value;
}

// Serves both the query and the recovery, which differ only in the helper call. Unlike an install,
// it accepts further keys and does not check the form of the id; a malformed one is the helper's
// to judge.
QCoro::Task<QCborValue> UpdroverPlugin::withTransactionID(QCborValue arguments, bool recover)
{
    const std::optional<QCborMap> map = stringKeyedMap(arguments);
    const std::optional<QString> transactionID = map ? stringMember(*map, QStringLiteral("transactionId")) : std::nullopt;
    if (!transactionID || transactionID->isEmpty()) {
        throw PlatformException(QStringLiteral("InvalidArguments"), kTransactionArgumentMessage);
    }
    // Only the factory, the id and the flag go along, so the work does not depend on the plugin.
    std::function<QCborValue()> work = [makeHelper = _system.makeInstallHelper, transaction = *transactionID,
                                        recover]() -> QCborValue {
        InstallTransactionStatus status;
        const auto unknown = [](const QString &cause) {
            // Whatever went wrong, the app learns that the status is unknown; the details
            // say why, for its logs.
            return PlatformException(QStringLiteral("InstallError"), QStringLiteral("Unable to query native install status."),
                                     cause);
        };
        try {
            // Made inside the try, so failing to create a helper is reported just like a failed
            // query. The helper lives on the worker thread and ends with this block.
            const std::unique_ptr<MacInstallHelperClient> helper = makeHelper();
            status = recover ? helper->recoverPendingInstall(transaction) : helper->queryTransaction(transaction);
        } catch (const std::exception &error) {
            throw unknown(QString::fromUtf8(error.what()));
        } catch (...) {
            // Catches what does not derive from std::exception, so such a failure also reaches the
            // app as an unknown status.
            throw unknown(QStringLiteral("unknown failure"));
        }
        return transactionStatusMap(status);
    };
    co_return co_await offMainThread(std::move(work));
}

// The reply has all six keys in every case, and an empty text stays an empty string and does not
// turn into null. The states and result codes go out by name, for example "completed" and
// "succeeded".
QCborMap UpdroverPlugin::transactionStatusMap(const InstallTransactionStatus &status)
{
    QCborMap map;
    map.insert(QStringLiteral("transactionId"), status.transactionID);
    map.insert(QStringLiteral("state"), updrover::shared::enumName(status.state));
    map.insert(QStringLiteral("resultCode"), updrover::shared::enumName(status.resultCode));
    map.insert(QStringLiteral("detail"), status.detail);
    map.insert(QStringLiteral("responseDigestSha256"), status.responseDigestSHA256);
    map.insert(QStringLiteral("helperEndpointIdentitySha256"), status.helperEndpointIdentitySHA256);
    return map;
}

// Runs on the worker thread and returns only when the helper has accepted the commit; every other
// outcome leaves as a PlatformException. The steps go from harmless to binding: check the stage,
// reserve with the helper, prepare the restart, commit, and only then release the new copy.
void UpdroverPlugin::prepareAndCommitInstall(const UpdroverSystem &system, const QString &stagingPath,
                                             const QString &expectedPackageID, const QString &expectedArtifactSHA256,
                                             const QString &stageProvenanceSHA256, const QString &transactionID)
{
    // Moved on before each group of steps, so the handlers at the end can name the one that
    // failed. It stands outside the try for them, and a new step has to set it first.
    MacInstallPreparationPhase phase = MacInstallPreparationPhase::helperConfiguration;
    try {
        const updroverkit::TrustedReleasePublicKeys keys = system.trustedReleasePublicKeys();

        phase = MacInstallPreparationPhase::stageVerification;
        const QUrl stagedPath = QUrl::fromLocalFile(stagingPath);
        // The staging path may name the app or the folder around it. "/stage/Quorvane.app" has the
        // root "/stage", while "/stage" is its own root.
        const bool isBundle = QFileInfo(lastComponent(stagingPath)).suffix().toLower() == u"app";
        const QUrl stageRoot = isBundle ? QUrl::fromLocalFile(QFileInfo(standardized(stagingPath)).path()) : stagedPath;
        const updroverkit::MacVerifiedStage stage =
            system.loadVerifiedStage(stagedPath, stageRoot, expectedPackageID, keys);
        // loadVerifiedStage is not given the two digests from the call, so they are compared here.
        // A stage that verifies but is not the one the app asked for is turned down.
        if (stageProvenanceSHA256 != stage.provenance.markerSHA256
            || expectedArtifactSHA256 != stage.provenance.marker.artifactSha256) {
            throw MacInstallPreparationError(MacInstallPreparationError::Code::stageBindingMismatch);
        }

        phase = MacInstallPreparationPhase::installPreparation;
        const updroverkit::MacInstallRequest request(stage);
        // Asked before a helper is made, so a disk that is already full is reported without
        // starting a transaction.
        requireRoomForInstall(system, stage);
        const std::unique_ptr<MacInstallHelperClient> helper = system.makeInstallHelper();
        // Declared outside the inner try because the commit further down needs it.
        std::shared_ptr<updroverkit::MacInstallReservation> reservation;
        try {
            reservation = helper->prepareInstall(request, transactionID);
        } catch (const MacInstallClientError &) {
            // The disk may have filled while the helper copied: that is the cause to tell.
            requireRoomForInstall(system, stage);
            // If there is still room, the helper's own error goes on unchanged, with its code for
            // the handlers below.
            throw;
        }

        phase = MacInstallPreparationPhase::restartPreparation;
        // Stays empty when the relaunch is suppressed, which is why each later use tests it first.
        std::shared_ptr<platform::MacApplicationRestartReservation> restart;
        const std::optional<QString> bundlePath = system.mainBundlePath();
        const std::optional<QVariantMap> info = system.mainBundleInfo();
        const std::optional<QString> bundleIdentifier =
            info ? updroverkit::macInfoString(*info, QStringLiteral("CFBundleIdentifier")) : std::nullopt;
        // An unknown bundle path is passed as an empty string, which the smoke conditions refuse,
        // so the restart is then prepared as usual.
        if (!system.relaunchSuppressed(system.environment(), bundleIdentifier, bundlePath.value_or(QString()))) {
            // Prepared before the commit, so a restart that cannot work stops the install while
            // nothing is binding yet.
            restart = system.prepareRestart();
        }

        phase = MacInstallPreparationPhase::commitHandoff;
        try {
            const InstallTransactionStatus status = helper->commitAfterExit(reservation);
            // State and result must both be good: completed together with recoveryRequired is
            // refused. The two digests must also equal those of the reservation, which ties the
            // answer to the helper and the transaction that were prepared.
            const bool stateAccepted =
                status.state == InstallTransactionState::commitAccepted || status.state == InstallTransactionState::completed;
            const bool resultAccepted = status.resultCode == InstallTransactionResultCode::accepted
                                        || status.resultCode == InstallTransactionResultCode::succeeded;
            if (!stateAccepted || !resultAccepted || status.responseDigestSHA256 != reservation->responseDigestSHA256()
                || status.helperEndpointIdentitySHA256 != reservation->helperEndpointIdentitySHA256()) {
                // Thrown inside the inner try on purpose, so a wrong answer cancels the waiting
                // copy just as a failed call does.
                throw MacInstallClientError(MacInstallClientError::Code::invalidReservationResponse);
            }
        } catch (...) {
            // The waiting copy must not outlive a hand-off the helper did not take.
            if (restart) {
                restart->cancel();
            }
            // Rethrows the same exception, so the outer handlers still see its type and code.
            throw;
        }
        // Only now may the waiting copy go ahead, since the helper has taken over the install.
        if (restart) {
            restart->commit();
        }
    } catch (const MacInstallClientError &error) {
        // The action is the name of a method on this channel, so the app can offer to open that
        // page directly.
        if (error.code() == MacInstallClientError::Code::privilegedHelperApprovalRequired) {
            QCborMap details;
            details.insert(QStringLiteral("action"), QStringLiteral("openMacOSBackgroundItemsSettings"));
            details.insert(QStringLiteral("settingsPath"), QStringLiteral("System Settings > General > Login Items & Extensions"));
            throw PlatformException(QStringLiteral("PrivilegedHelperApprovalRequired"),
                                    QStringLiteral("Administrator approval is required before installing this update."),
                                    details);
        }
        // The outcome is unknown here and not simply failed. The id goes back because
        // recoverPendingInstallTransaction takes it.
        if (error.code() == MacInstallClientError::Code::installRecoveryRequired) {
            QCborMap details;
            details.insert(QStringLiteral("recoveryRequired"), true);
            details.insert(QStringLiteral("transactionId"), transactionID);
            throw PlatformException(QStringLiteral("InstallError"),
                                    QStringLiteral("Unable to confirm update installation handoff."), details);
        }
        // The remaining codes share one message; the details, built from the error and the phase,
        // tell them apart.
        throw PlatformException(QStringLiteral("InstallError"), QStringLiteral("Unable to prepare update installation."),
                                stringMap(MacInstallPreparationDiagnostic::details(error, phase)));
    } catch (const std::exception &error) {
        throw PlatformException(QStringLiteral("InstallError"), QStringLiteral("Unable to prepare update installation."),
                                stringMap(MacInstallPreparationDiagnostic::details(error, phase)));
    } catch (...) {
        // The details are built from an exception object, so a thrown value that is none is
        // replaced by this one.
        const std::runtime_error unknown("unknown failure");
        throw PlatformException(QStringLiteral("InstallError"), QStringLiteral("Unable to prepare update installation."),
                                stringMap(MacInstallPreparationDiagnostic::details(unknown, phase)));
    }
}

// All conditions have to hold together, and a missing variable reads as an empty string, which
// matches none of them. The identifier is tested before it is dereferenced. An empty location is
// ruled out before cleaning, which would turn it into the current directory.
bool UpdroverPlugin::smokeRelaunchConditionsHold(const QMap<QString, QString> &environment,
                                                 const std::optional<QString> &bundleIdentifier,
                                                 const QString &bundleLocation)
{
    return environment.value(QStringLiteral("UPDROVER_CONTROLLER_SMOKE")) == u"1"
           && environment.value(QStringLiteral("UPDROVER_CONTROLLER_SMOKE_TARGET")) == smokeHostInstallPath
           && environment.value(QStringLiteral("UPDROVER_SMOKE_SKIP_RELAUNCH")) == u"1" && bundleIdentifier
           && *bundleIdentifier == smokeHostBundleIdentifier && !bundleLocation.isEmpty()
           && standardized(bundleLocation) == smokeHostInstallPath;
}

// In a build that does not honour test hooks the constant alone decides, whatever the environment
// says.
bool UpdroverPlugin::smokeRelaunchSuppressionAllowed(const QMap<QString, QString> &environment,
                                                     const std::optional<QString> &bundleIdentifier,
                                                     const QString &bundleLocation)
{
    return kUpdroverTestHooksHonoured && smokeRelaunchConditionsHold(environment, bundleIdentifier, bundleLocation);
}

// A failure throws before the quit is queued, so the running app stays as it was.
QCborValue UpdroverPlugin::restartCurrentApplication()
{
    try {
        _system.scheduleRestart();
    } catch (const std::exception &error) {
        throw PlatformException(QStringLiteral("RestartError"), QStringLiteral("Unable to schedule application restart."),
                                QString::fromUtf8(error.what()));
    }
    // The copy is ready and waits for this process to end. The process ends through the
    // application's own quit, so every thread is stopped and every object destroyed first.
    terminateAfterReply();
    return QCborValue(QCborValue::Null);
}

// For callers that know the plugin still stands; after a wait that may have outlived it, the other
// form takes a copy made earlier.
void UpdroverPlugin::terminateAfterReply()
{
    terminateAfterReply(_system.terminate);
}

// The function travels by value and both hops are bound to the application object, so neither
// needs the plugin.
void UpdroverPlugin::terminateAfterReply(std::function<void()> terminate)
{
    // The reply reaches the app one turn after this handler returns. The first hop lines
    // up behind that delivery; the second runs after it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [terminate] { QMetaObject::invokeMethod(QCoreApplication::instance(), terminate, Qt::QueuedConnection); },
        Qt::QueuedConnection);
}

// No path and an empty path count as the same; the callers then fall back to the current
// directory.
std::optional<QString> UpdroverPlugin::standardizedBundlePath() const
{
    const std::optional<QString> path = _system.mainBundlePath();
    if (!path || path->isEmpty()) {
        return std::nullopt;
    }
    return standardized(*path);
}

// Expects path to be standardized already and cleans only root. The slash added for the prefix
// test matters: "/Applications/Quorvane.app" lies under "/Applications", but
// "/ApplicationsOld/Quorvane.app" does not.
bool UpdroverPlugin::isPath(const QString &path, const QString &root)
{
    // Strips the outer slashes and puts one back in front, so the root compares the same however
    // it was written.
    QString normalized = standardized(root);
    while (normalized.startsWith(u'/')) {
        normalized.remove(0, 1);
    }
    while (normalized.endsWith(u'/')) {
        normalized.chop(1);
    }
    normalized.prepend(u'/');
    return path == normalized || path.startsWith(normalized + u'/');
}

QString UpdroverPlugin::classifyInstallLocation(const QString &location, const InstallLocationRoots &roots)
{
    const QString path = standardized(location);
    if (isPath(path, roots.applications)) {
        return QStringLiteral("installed");
    }
    // With an empty home directory the joined path would be "/Applications" itself and no longer
    // say anything about the user's own folder.
    if (!roots.homeDirectory.isEmpty() && isPath(path, roots.homeDirectory + QStringLiteral("/Applications"))) {
        return QStringLiteral("installed");
    }
    if (isPath(path, roots.volumes)) {
        return QStringLiteral("diskImage");
    }
    // An empty downloads path would be cleaned into the current directory, and apps under it would
    // wrongly count as downloads.
    if (roots.downloads && !roots.downloads->isEmpty() && isPath(path, *roots.downloads)) {
        return QStringLiteral("downloads");
    }
    return QStringLiteral("other");
}

// The target is put together as in moveMacOSAppToApplications, so the app can show beforehand
// where a move would lead. A bundle in place reports the same bundlePath and targetPath.
QCborMap UpdroverPlugin::macOSInstallLocationStatus() const
{
    const InstallLocationRoots roots = _system.locationRoots();
    const QString bundlePath = standardizedBundlePath().value_or(standardized(QStringLiteral(".")));
    QCborMap status;
    status.insert(QStringLiteral("kind"), classifyInstallLocation(bundlePath, roots));
    status.insert(QStringLiteral("bundlePath"), bundlePath);
    status.insert(QStringLiteral("targetPath"), standardized(roots.applications) + u'/' + lastComponent(bundlePath));
    return status;
}

// Copies the app beside its target under a temporary name, moves any old app aside, then moves the
// copy into place. The target name thus never holds a half-written app, and the old one can come
// back if the last move fails.
QCoro::Task<QCborValue> UpdroverPlugin::moveMacOSAppToApplications(bool replaceExisting)
{
    namespace fs = std::filesystem;
    const auto moveFailed = [](const QString &description) {
        return PlatformException(QStringLiteral("MoveFailed"), QStringLiteral("Unable to move the app to Applications."),
                                 description);
    };

    QString targetText;
    {
        // Covers the file work alone. The block ends before the launch is awaited, so other calls
        // are answered during that wait.
        BusyScope busy(_busy);
        const InstallLocationRoots roots = _system.locationRoots();
        const QString bundleText = standardizedBundlePath().value_or(standardized(QStringLiteral(".")));
        const QString name = lastComponent(bundleText);
        const QString applications = standardized(roots.applications);
        targetText = applications + u'/' + name;
        // Already in place, so there is nothing to copy, and the running app is neither reopened
        // nor ended.
        if (bundleText == targetText) {
            co_return QCborValue(QCborValue::Null);
        }
        const fs::path bundle = QFile::encodeName(bundleText).toStdString();
        const fs::path target = QFile::encodeName(targetText).toStdString();
        const fs::path parent = QFile::encodeName(applications).toStdString();
        // Lies in the target's own folder so that the final move need not cross from one volume to
        // another. The UUID keeps it clear of leftovers from earlier attempts.
        const fs::path staging =
            parent / QFile::encodeName(u'.' + name + QStringLiteral(".updrover_move_staging_") + _system.newUppercaseUuid())
                         .toStdString();
        const fs::path backup =
            parent / QFile::encodeName(u'.' + name + QStringLiteral(".updrover_move_backup_") + _system.newUppercaseUuid())
                         .toStdString();

        std::error_code error;
        // Links are copied as links. Following them would store their targets a second time and
        // change the bundle's layout.
        fs::copy(bundle, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (error) {
            // A half-written copy is of no use to anyone; it goes at once.
            removeQuietly(staging);
            throw moveFailed(describe(error, "Cannot copy the app to", staging));
        }
        // Looked at after the copy, which may take a while, so an app that appeared in the
        // meantime is noticed too.
        if (somethingAt(target)) {
            if (!replaceExisting) {
                removeQuietly(staging);
                throw PlatformException(QStringLiteral("AlreadyExists"),
                                        QStringLiteral("An app already exists at the Applications target."), targetText);
            }
            // Moved aside and not deleted, so it can be restored until the new copy is in place.
            error = _system.moveItem(target, backup);
            if (error) {
                removeQuietly(staging);
                throw moveFailed(describe(error, "Cannot move the existing app aside from", target));
            }
        }
        error = _system.moveItem(staging, target);
        if (error) {
            // The previous copy goes back where it was; the new one is dropped.
            if (somethingAt(backup) && !somethingAt(target)) {
                // The result is not kept, so error still describes the move that failed first.
                _system.moveItem(backup, target);
            }
            removeQuietly(staging);
            throw moveFailed(describe(error, "Cannot move the copied app to", target));
        }
        // Present only when an old app was replaced. The move has succeeded by now, so a failed
        // removal does not change the answer.
        if (somethingAt(backup)) {
            removeQuietly(backup);
        }
    }

    // Taken before the wait, because afterwards the member itself may be gone.
    const std::shared_ptr<bool> alive = _alive;
    // A copy in this frame, so the function stays alive while the task it returned is suspended.
    std::function<QCoro::Task<std::optional<QString>>(QString)> open = _system.openApplication;
    const std::optional<QString> launchError = co_await open(targetText);
    // Without the plugin there is no terminate function left to call, so the coroutine ends with a
    // plain null.
    if (!*alive) {
        co_return QCborValue(QCborValue::Null);
    }
    // The new copy stays in Applications, and this process keeps running because the quit below is
    // not reached.
    if (launchError) {
        throw PlatformException(QStringLiteral("LaunchFailed"), QStringLiteral("Unable to launch the copied app."),
                                *launchError);
    }
    // Queued only after the copy has launched, so the user is not left without a running app.
    terminateAfterReply();
    co_return QCborValue(QCborValue::Null);
}

} // namespace qv::updrover_macos

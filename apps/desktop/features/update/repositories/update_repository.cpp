/*
 * Passes each update operation on to the service and turns whatever it throws into one exception
 * type. The guard macro catches the error and its stack trace, and recordFailure() writes both,
 * masked, to the log before the wrapped error is thrown. A log that cannot be written never hides
 * the update failure itself. A check also runs inside a trace, and its result is flattened into
 * the flags and values of UpdateInfo.
 */
#include "apps/desktop/features/update/repositories/update_repository.h"

#include "apps/desktop/features/update/services/update_service.h"
#include "packages/crash_reporting/performance_trace.h"
#include "packages/crash_reporting/stack_trace.h"
#include "packages/updrover/shared/release_instant.h"
#include "packages/updrover/src/core/update_diagnostics.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/async/clock.h"
#include "runtime/core/private_file.h"
#include "runtime/values/date_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qv {

namespace {

// Thrown and caught within recordFailure(): it reaches captureHandledError, not the callers of the
// repository.
class LastErrorLogError : public Error {
public:
    using Error::Error;
};

} // namespace

QString enumText(UpdateRestartResult result)
{
    return result == UpdateRestartResult::scheduled ? QStringLiteral("UpdateRestartResult.scheduled")
                                                    : QStringLiteral("UpdateRestartResult.approvalRequired");
}

QString redactedFailureText(const std::exception_ptr &error)
{
    // One masking for every place a failure leaves the updater: the problem report's.
    return updrover::redactUpdateDiagnosticText(updrover::describeUpdateError(error));
}

// The base is initialized before the member, so the text is built while `error` still holds the
// exception, and only then is it moved. Only the text is masked: error() hands out the original
// exception, so log that one through redactedFailureText().
UpdateRepositoryException::UpdateRepositoryException(std::exception_ptr error)
    : Error(("UpdateRepositoryException: " + redactedFailureText(error)).toStdString()), _error(std::move(error))
{
}

UpdateRepository::UpdateRepository(std::shared_ptr<UpdateService> service, UpdateRepositoryEnvironment environment)
    : _service(std::move(service)), _environment(std::move(environment))
{
}

UpdateRepository::~UpdateRepository() = default;

QString UpdateRepository::lastErrorLogPath() const
{
    return QDir(_environment.applicationSupportDirectory()).filePath(QStringLiteral("updates/last-error.log"));
}

// Runs after the guard's handler has ended, on an error saved there. The outer try covers finding
// the path and the time as well as writing, so any problem with the log is reported on the side
// and the update failure is still returned for throwing.
UpdateRepositoryException UpdateRepository::recordFailure(std::exception_ptr error, const QString &stackTrace) const
{
    try {
        const QString path = lastErrorLogPath();
        // The log holds this instant, then the masked failure, then the masked trace. Without a
        // clock in the environment the system's is used.
        const QString now = updrover::shared::releaseInstantText(
            DateTime::fromTimePoint(_environment.clock ? _environment.clock->now() : SystemClock().now()));
        const QString text = now + u'\n' + redactedFailureText(error) + u'\n'
                             + updrover::redactUpdateDiagnosticText(stackTrace);
        try {
            makePrivateDirectory(QFileInfo(path).absolutePath());
        } catch (const PrivateFileError &) {
            throw LastErrorLogError("Cannot create the folder of the update error log.");
        }
        // The whole text replaces the previous failure, on disk before the rename.
        try {
            writePrivateFile(path, text.toUtf8());
        } catch (const PrivateFileError &failure) {
            throw LastErrorLogError(std::string("Cannot write the update error log: ") + failure.what());
        }
    } catch (...) {
        // current_exception() is the logging problem here, not `error`. The callback must not
        // throw: nothing around this handler would catch it, and the update failure would be lost.
        if (_environment.captureHandledError) {
            _environment.captureHandledError(std::current_exception(), crash::StackTrace::current());
        }
    }
    return UpdateRepositoryException(std::move(error));
}

// Each operation: the service's, with any failure recorded and rethrown as one type.
#define QV_UPDATE_GUARD(call)                                                                                          \
    std::exception_ptr failure;                                                                                        \
    QString trace;                                                                                                     \
    try {                                                                                                              \
        call;                                                                                                          \
    } catch (...) {                                                                                                    \
        failure = std::current_exception();                                                                            \
        trace = crash::StackTrace::current().toText();                                                                 \
    }                                                                                                                  \
    if (failure) {                                                                                                     \
        throw recordFailure(failure, trace);                                                                           \
    }

QCoro::Task<std::optional<QString>> UpdateRepository::initialize()
{
    // The coroutine frame keeps the service alive while suspended. A failure still goes through
    // `this` to recordFailure(), so the repository must also outlive the call.
    const auto service = _service;
    std::optional<QString> version;
    // The guard declares `failure` and `trace` in the surrounding scope, so a scope can hold it
    // only once.
    QV_UPDATE_GUARD(version = co_await service->initialize())
    co_return version;
}

bool UpdateRepository::previousInstallFailed() const
{
    return _service->previousInstallFailed();
}

QCoro::Task<UpdateInfo> UpdateRepository::checkForUpdates()
{
    const auto service = _service;
    crash::ScopedTransaction check(_environment.tracer, QStringLiteral("update check"), QStringLiteral("update.check"));
    UpdateCheckData data;
    {
        // The inner block ends the span before the transaction is marked. When the guard throws,
        // both succeeded() calls are skipped and neither scope is marked as succeeded.
        crash::ScopedSpan span(check.transaction(), QStringLiteral("update.feed"), QStringLiteral("release feed and checks"));
        QV_UPDATE_GUARD(data = co_await service->checkForUpdates())
        span.succeeded();
    }
    check.succeeded();
    UpdateInfo info;
    // A release that needs an administrator counts as available too: it sets both flags, while an
    // up-to-date result sets neither. Test administratorRequired before offering a download.
    info.updateAvailable = data.kind != UpdateCheckKind::upToDate;
    info.administratorRequired = data.kind == UpdateCheckKind::administratorRequired;
    info.version = data.availableVersion;
    info.installerUrl = data.installerUrl;
    info.freshInstallRequired = data.freshInstallRequired;
    co_return info;
}

QCoro::Task<void> UpdateRepository::downloadUpdate()
{
    const auto service = _service;
    QV_UPDATE_GUARD(co_await service->downloadUpdate())
}

// A missing approval comes back as a value instead of an exception, so it is not logged as a
// failure.
QCoro::Task<UpdateRestartResult> UpdateRepository::restartApp()
{
    const auto service = _service;
    UpdateRestartKind kind = UpdateRestartKind::scheduled;
    QV_UPDATE_GUARD(kind = co_await service->restartApp())
    co_return kind == UpdateRestartKind::approvalRequired ? UpdateRestartResult::approvalRequired
                                                          : UpdateRestartResult::scheduled;
}

// The address is taken by value so that the coroutine owns it across suspension.
QCoro::Task<void> UpdateRepository::openInstaller(QUrl url)
{
    const auto service = _service;
    QV_UPDATE_GUARD(co_await service->openInstaller(url))
}

QCoro::Task<void> UpdateRepository::openMacOSBackgroundItemsSettings()
{
    const auto service = _service;
    QV_UPDATE_GUARD(co_await service->openMacOSBackgroundItemsSettings())
}

// A failure here replaces the last logged one like any other. After a successful dispose,
// operations that need the engine fail until initialize() has made a new one.
QCoro::Task<void> UpdateRepository::dispose()
{
    const auto service = _service;
    QV_UPDATE_GUARD(co_await service->dispose())
}

#undef QV_UPDATE_GUARD

} // namespace qv

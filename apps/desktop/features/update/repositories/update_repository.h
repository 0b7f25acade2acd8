#pragma once

#include "runtime/core/error.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qv::crash {
class StackTrace;
class Tracer;
} // namespace qv::crash

namespace qv {

class Clock;
class UpdateService;

struct UpdateInfo {
    bool updateAvailable = false;
    bool administratorRequired = false;
    std::optional<QString> version;
    std::optional<QUrl> installerUrl;
    // Only the installer can bring this release; downloading in place would fail.
    bool freshInstallRequired = false;
};

enum class UpdateRestartResult { scheduled, approvalRequired };

// "UpdateRestartResult.scheduled" and the like.
QString enumText(UpdateRestartResult result);

// Every failure of an update operation. Its text is "UpdateRepositoryException: " and the
// caught error's text with secrets masked (addresses may carry signed credentials), so
// whoever logs or reports it passes nothing secret on.
class UpdateRepositoryException : public Error {
public:
    explicit UpdateRepositoryException(std::exception_ptr error);
    const std::exception_ptr &error() const { return _error; }

private:
    std::exception_ptr _error;
};

// The caught error's text with secrets masked: what the error log and crash reports carry.
QString redactedFailureText(const std::exception_ptr &error);

struct UpdateRepositoryEnvironment {
    // The application's support folder; "updates/last-error.log" lives below it.
    std::function<QString()> applicationSupportDirectory;
    std::shared_ptr<const Clock> clock;
    // Crash reporting of a failure to write the log; not awaited, never fails.
    std::function<void(std::exception_ptr, crash::StackTrace)> captureHandledError;
    // Where each update check is traced (sampled sessions only); none when empty.
    std::weak_ptr<crash::Tracer> tracer;
};

// Turns every failure of the update service into UpdateRepositoryException and keeps the
// last one in "last-error.log".
class UpdateRepository {
public:
    UpdateRepository(std::shared_ptr<UpdateService> service, UpdateRepositoryEnvironment environment);
    virtual ~UpdateRepository();

    virtual QCoro::Task<std::optional<QString>> initialize();
    virtual QCoro::Task<UpdateInfo> checkForUpdates();
    virtual QCoro::Task<void> downloadUpdate();
    virtual QCoro::Task<UpdateRestartResult> restartApp();
    virtual QCoro::Task<void> openInstaller(QUrl url);
    virtual QCoro::Task<void> openMacOSBackgroundItemsSettings();
    virtual QCoro::Task<void> dispose();
    // Whether the install an earlier run handed over did not complete (after initialize).
    virtual bool previousInstallFailed() const;

    // Where the last failure is written.
    QString lastErrorLogPath() const;

private:
    // Writes the log, reports a failure to write it, and gives the exception to throw.
    UpdateRepositoryException recordFailure(std::exception_ptr error, const QString &stackTrace) const;

    std::shared_ptr<UpdateService> _service;
    UpdateRepositoryEnvironment _environment;
};

} // namespace qv

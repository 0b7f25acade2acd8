#pragma once

#include "packages/crash_reporting/uncaught_error_hooks.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>

#include <memory>

namespace qv {

class AnalyticsClient;

// Starts analytics and crash collection in the main instance. Never fails: a failure is
// reported to crash reporting, start-up goes on, and analytics and crash collection
// stay off (every later event then fails quietly inside its logger).
class FirebaseService {
public:
    FirebaseService(std::shared_ptr<AnalyticsClient> client, QByteArray platformOptions,
                    crash::UncaughtErrorHooks &hooks, std::weak_ptr<ErrorReporter> errors);

    QCoro::Task<void> initialize();

private:
    // Chains crash collection in front of the handlers crash reporting installed, so
    // uncaught and UI-framework failures reach both.
    void reportErrorsToCrashlytics();

    std::shared_ptr<AnalyticsClient> _client;
    QByteArray _platformOptions;
    crash::UncaughtErrorHooks &_hooks;
    std::weak_ptr<ErrorReporter> _errors;
};

} // namespace qv

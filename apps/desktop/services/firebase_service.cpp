#include "apps/desktop/services/firebase_service.h"

#include "packages/common/services/analytics/analytics_client.h"
#include "runtime/async/spawn.h"

namespace qv {

FirebaseService::FirebaseService(std::shared_ptr<AnalyticsClient> client, QByteArray platformOptions,
                                 crash::UncaughtErrorHooks &hooks, std::weak_ptr<ErrorReporter> errors)
    : _client(std::move(client)), _platformOptions(std::move(platformOptions)), _hooks(hooks), _errors(std::move(errors))
{
}

QCoro::Task<void> FirebaseService::initialize()
{
    try {
        // Parsed inside: unusable deployment options are a start-up failure like any other.
        AnalyticsPlatformOptions options = AnalyticsPlatformOptions::parse(_platformOptions);
        co_await _client->initializeApp(std::move(options));
        co_await _client->setAnalyticsCollectionEnabled(true);
        co_await _client->setCrashlyticsCollectionEnabled(true);
        reportErrorsToCrashlytics();
    } catch (...) {
        if (const auto errors = _errors.lock()) {
            errors->captureHandledError(std::current_exception(), QStringLiteral("FirebaseService"));
        }
    }
}

void FirebaseService::reportErrorsToCrashlytics()
{
    const std::weak_ptr<AnalyticsClient> client = _client;
    // Crash collection's own records report nowhere: a failure there is only logged.
    const std::weak_ptr<ErrorReporter> nowhere;

    crash::UncaughtErrorHooks::FrameworkErrorHandler previousFramework = _hooks.frameworkErrorHandler();
    _hooks.setFrameworkErrorHandler(
        [client, nowhere, previousFramework](const crash::UncaughtErrorHooks::FrameworkError &details) {
            if (const auto target = client.lock()) {
                spawn(target->recordError(details.error, details.stackTrace, false, details.context), nowhere,
                      QStringLiteral("FirebaseService"));
            }
            if (previousFramework) {
                previousFramework(details);
            }
        });

    crash::UncaughtErrorHooks::ErrorHandler previousError = _hooks.errorHandler();
    _hooks.setErrorHandler([client, nowhere, previousError](std::exception_ptr error, const crash::StackTrace &stackTrace) {
        if (const auto target = client.lock()) {
            spawn(target->recordError(error, stackTrace, true), nowhere, QStringLiteral("FirebaseService"));
        }
        if (previousError) {
            previousError(error, stackTrace);
        }
        return true;
    });
}

} // namespace qv

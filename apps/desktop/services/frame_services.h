#pragma once

#include "packages/crash_reporting/uncaught_error_hooks.h"
#include "runtime/core/error_reporter.h"

#include <QString>

#include <memory>

namespace qv {

class AnalyticsClient;
class AnalyticsService;
class AppEnvironmentResolver;
class Clock;
class CloudClientService;
class EnvironmentFile;
class FirebaseService;
namespace cloud {
class CloudClient;
class GraphQLApi;
}

// The frame services of one UI instance, each configured from the deployment: the
// environment file, the client version, analytics with crash collection, and the cloud
// client with its once-only configuration. The main instance's start-up loads,
// configures and starts them; the indicator instance leaves them alone.
class FrameServices {
public:
    // `dataDirectory` keeps the analytics installation id.
    FrameServices(Clock &clock, crash::UncaughtErrorHooks &hooks, std::weak_ptr<ErrorReporter> errors,
                  const QString &dataDirectory);
    ~FrameServices();

    // Loads the deployment's "assets/env_prd.txt"; EnvironmentFileError when it is missing or empty.
    void loadEnvironment();
    EnvironmentFile &environment() const { return *_environment; }

    AppEnvironmentResolver &appEnvironment() const { return *_appEnvironment; }

    // What analytics loggers send to (AnalyticsEventLogger::forType<T>(frame.analytics())).
    std::weak_ptr<AnalyticsService> analytics() const { return _analytics; }
    AnalyticsClient &analyticsClient() const { return *_analyticsClient; }
    FirebaseService &firebase() const { return *_firebase; }

    cloud::CloudClient &cloudClient() const { return *_cloudClient; }
    CloudClientService &cloudClientService() const { return *_cloudClientService; }
    // The cloud client's GraphQL API (queries, mutations, subscriptions); usable once the
    // client is configured. The per-model services are built on it.
    std::shared_ptr<cloud::GraphQLApi> graphQL() const { return _graphQL; }

private:
    std::unique_ptr<EnvironmentFile> _environment;
    std::unique_ptr<AppEnvironmentResolver> _appEnvironment;
    std::shared_ptr<AnalyticsClient> _analyticsClient;
    std::shared_ptr<AnalyticsService> _analytics;
    std::unique_ptr<FirebaseService> _firebase;
    std::unique_ptr<cloud::CloudClient> _cloudClient;
    std::unique_ptr<CloudClientService> _cloudClientService;
    std::shared_ptr<cloud::GraphQLApi> _graphQL;
};

} // namespace qv

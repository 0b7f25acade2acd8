#pragma once

#include "packages/crash_reporting/uncaught_error_hooks.h"
#include "runtime/core/error_reporter.h"

#include <QString>

#include <memory>

namespace qv {

class AnalyticsClient;
class AnalyticsService;
class Auth0Repository;
class FederatedRestCaller;
class AppEnvironmentResolver;
class Clock;
class CloudClientService;
class EnvironmentFile;
class FirebaseService;
namespace cloud {
class CloudClient;
class GraphQLApi;
class SignedRestClient;
} // namespace cloud
namespace platform {
class CredentialStore;
}
template <typename T>
class ValueNotifier;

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

    // Where the signed-in user's tokens are kept: the system keychain, or this session's
    // memory when the system has none.
    std::shared_ptr<platform::CredentialStore> credentialStore() const { return _credentialStore; }
    bool credentialsAreSessionOnly() const;
    // Becomes true once, when the store finds no keychain service and keeps the sign-in
    // for this session only; the app tells the user then.
    ValueNotifier<bool> &credentialsSessionOnly() const { return *_sessionOnly; }
    // The identity repository once the sign-in gate built it; the GraphQL token and the
    // REST calls go through it.
    void setIdentityRepository(std::shared_ptr<Auth0Repository> repository);
    std::shared_ptr<Auth0Repository> identityRepository() const;
    // The maker's REST API, behind the identity-pool federation and signed.
    std::shared_ptr<FederatedRestCaller> restCaller() const { return _restCaller; }

    // Holds the identity repository for the objects made before it (token provider, REST caller).
    struct IdentitySlot;

private:

    // Before the store, which tells it.
    std::shared_ptr<ValueNotifier<bool>> _sessionOnly;
    std::shared_ptr<platform::CredentialStore> _credentialStore;
    std::shared_ptr<IdentitySlot> _identity;
    std::unique_ptr<EnvironmentFile> _environment;
    std::unique_ptr<AppEnvironmentResolver> _appEnvironment;
    std::shared_ptr<AnalyticsClient> _analyticsClient;
    std::shared_ptr<AnalyticsService> _analytics;
    std::unique_ptr<FirebaseService> _firebase;
    std::unique_ptr<cloud::CloudClient> _cloudClient;
    std::unique_ptr<CloudClientService> _cloudClientService;
    std::shared_ptr<cloud::GraphQLApi> _graphQL;
    std::shared_ptr<cloud::SignedRestClient> _signedRest;
    std::shared_ptr<FederatedRestCaller> _restCaller;
};

} // namespace qv

#include "apps/desktop/services/frame_services.h"

#include "packages/common/utils/value_notifier.h"

#include "apps/desktop/services/firebase_service.h"
#include "deployments/deployment.h"
#include "packages/cloud_client/api/appsync_graphql_client.h"
#include "packages/cloud_client/api/signed_rest_client.h"
#include "packages/common/services/auth0/auth0_repository.h"
#include "packages/common/services/auth0/identity_pool_rest_caller.h"
#include "platform/keychain/keychain_credential_store.h"
#include "packages/cloud_client/plugins.h"
#include "packages/common/features/appversion/app_environment.h"
#include "packages/common/models/catalogue/model_provider.h"
#include "packages/common/services/analytics/analytics_client.h"
#include "packages/common/services/analytics/firebase_sdk_analytics_service.h"
#include "packages/common/services/cloud/cloud_client_service.h"
#include "packages/common/utils/environment_file.h"

#include <QDir>

namespace qv {

namespace {

std::optional<QUrl> identityPoolEndpoint()
{
    try {
        const QString endpoint = deployment::identityPoolEndpoint();
        return endpoint.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl(endpoint));
    } catch (const deployment::DeploymentError &) {
        return std::nullopt;
    }
}

} // namespace

struct FrameServices::IdentitySlot {
    std::shared_ptr<Auth0Repository> repository;
};

namespace {

// The identity repository, or a failure when nobody built it yet (nobody is signed in).
std::shared_ptr<Auth0Repository> repositoryIn(const std::shared_ptr<FrameServices::IdentitySlot> &slot)
{
    if (!slot || !slot->repository) {
        throw cloud::InvalidStateError("Nobody is signed in.");
    }
    return slot->repository;
}



QByteArray analyticsOptions()
{
    try {
        return deployment::analyticsSettingsDocument();
    } catch (const deployment::DeploymentError &) {
        // Nothing embedded: analytics start-up fails on the empty options and reports it.
        return {};
    }
}

} // namespace

FrameServices::FrameServices(Clock &clock, crash::UncaughtErrorHooks &hooks, std::weak_ptr<ErrorReporter> errors,
                             const QString &dataDirectory)
    : _sessionOnly(std::make_shared<ValueNotifier<bool>>(false)),
      _credentialStore(std::make_shared<platform::KeychainCredentialStore>(
          QStringLiteral("quorvane"),
          [sessionOnly = std::weak_ptr<ValueNotifier<bool>>(_sessionOnly)] {
              if (const auto notifier = sessionOnly.lock()) {
                  notifier->setValue(true);
              }
          })),
      _identity(std::make_shared<IdentitySlot>()),
      _environment(std::make_unique<EnvironmentFile>()),
      _appEnvironment(std::make_unique<AppEnvironmentResolver>(&readRunningPackageInfo, errors)),
      _analyticsClient(std::make_shared<AnalyticsClient>(
          clock, dataDirectory.isEmpty() ? QString() : QDir(dataDirectory).filePath(QStringLiteral("analytics/instance_id")))),
      _analytics(std::make_shared<FirebaseSdkAnalyticsService>(_analyticsClient)),
      _firebase(std::make_unique<FirebaseService>(_analyticsClient, analyticsOptions(), hooks, errors)),
      _cloudClient(std::make_unique<cloud::CloudClient>()),
      _graphQL(std::make_shared<cloud::AppSyncGraphQLClient>(*_cloudClient, clock))
{
    const std::shared_ptr<platform::CredentialStore> store = _credentialStore;
    const std::shared_ptr<IdentitySlot> identity = _identity;
    const std::function<std::shared_ptr<Auth0Repository>()> repository = [identity] { return repositoryIn(identity); };
    CloudClientService::PluginFactory plugins = [store, repository, errors]() -> std::vector<std::shared_ptr<cloud::CloudPlugin>> {
        cloud::ApiPluginOptions api;
        api.modelProvider = std::make_shared<ModelProvider>();
        auto provider = std::make_shared<Auth0OidcProvider>(repository, errors);
        api.oidcProvider = provider;
        api.sessionRenewal = provider;
        return {std::make_shared<cloud::CognitoAuthPlugin>(cloud::CredentialStorageOptions{},
                                                           cloud::CognitoAuthServices{store, identityPoolEndpoint()}),
                std::make_shared<cloud::S3StoragePlugin>(), std::make_shared<cloud::ApiPlugin>(std::move(api))};
    };
    _cloudClientService = std::make_unique<CloudClientService>(*_cloudClient, &deployment::cloudConfigurationDocument,
                                                               std::move(plugins));
    _signedRest = std::make_shared<cloud::SignedRestClient>(*_cloudClient, clock);
    _restCaller = std::make_shared<IdentityPoolRestCaller>(repository, _signedRest);
}

bool FrameServices::credentialsAreSessionOnly() const
{
    return _credentialStore->isSessionOnly();
}

void FrameServices::setIdentityRepository(std::shared_ptr<Auth0Repository> repository)
{
    _identity->repository = std::move(repository);
}

std::shared_ptr<Auth0Repository> FrameServices::identityRepository() const
{
    return _identity->repository;
}

FrameServices::~FrameServices() = default;

void FrameServices::loadEnvironment()
{
    _environment->loadText(deployment::environmentAssetText(), QString::fromLatin1(deployment::kEnvironmentAssetName));
}

} // namespace qv

#include "apps/desktop/services/frame_services.h"

#include "apps/desktop/services/firebase_service.h"
#include "deployments/deployment.h"
#include "packages/cloud_client/api/appsync_graphql_client.h"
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

std::vector<std::shared_ptr<cloud::CloudPlugin>> cloudPlugins()
{
    cloud::ApiPluginOptions api;
    api.modelProvider = std::make_shared<ModelProvider>();
    return {std::make_shared<cloud::CognitoAuthPlugin>(cloud::CredentialStorageOptions{}),
            std::make_shared<cloud::S3StoragePlugin>(), std::make_shared<cloud::ApiPlugin>(std::move(api))};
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
    : _environment(std::make_unique<EnvironmentFile>()),
      _appEnvironment(std::make_unique<AppEnvironmentResolver>(&readBuiltPackageInfo, errors)),
      _analyticsClient(std::make_shared<AnalyticsClient>(
          clock, dataDirectory.isEmpty() ? QString() : QDir(dataDirectory).filePath(QStringLiteral("analytics/instance_id")))),
      _analytics(std::make_shared<FirebaseSdkAnalyticsService>(_analyticsClient)),
      _firebase(std::make_unique<FirebaseService>(_analyticsClient, analyticsOptions(), hooks, errors)),
      _cloudClient(std::make_unique<cloud::CloudClient>()),
      _cloudClientService(std::make_unique<CloudClientService>(*_cloudClient, &deployment::cloudConfigurationDocument,
                                                               &cloudPlugins)),
      _graphQL(std::make_shared<cloud::AppSyncGraphQLClient>(*_cloudClient, clock))
{
}

FrameServices::~FrameServices() = default;

void FrameServices::loadEnvironment()
{
    _environment->load(deployment::environmentAssetPath(), QString::fromLatin1(deployment::kEnvironmentAssetName));
}

} // namespace qv

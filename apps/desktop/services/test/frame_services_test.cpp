#include "apps/desktop/services/firebase_service.h"
#include "apps/desktop/services/frame_services.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/api/graphql_api.h"
#include "packages/cloud_client/cloud_client.h"
#include "packages/common/models/catalogue/model_provider.h"
#include "packages/cloud_client/plugins.h"
#include "packages/common/features/appversion/app_environment.h"
#include "packages/common/services/analytics/analytics_client.h"
#include "packages/common/services/cloud/cloud_client_service.h"
#include "packages/common/utils/environment_file.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qv {
namespace {

using qv::test::runTask;

QCoro::Task<void> configure(CloudClientService &service)
{
    co_await service.initialize();
}

// The local deployment's values load, configure and start the frame services of a main instance.
TEST(FrameServices, TheLocalDeploymentStartsEveryService)
{
    FakeClock clock;
    crash::UncaughtErrorHooks hooks;
    QTemporaryDir data;
    FrameServices frame(clock, hooks, {}, data.path());

    EXPECT_THROW(frame.environment().value(QStringLiteral("AUTH0_DOMAIN")), EnvironmentFileError);
    frame.loadEnvironment();
    for (const char *key : {"AUTH0_DOMAIN", "AUTH0_NATIVE_CLIENT_ID", "AUTH0_QUORVANE_API_AUDIENCE",
                            "AUTH0_CONNECTION_NAME", "AUTH0_USE_HTTPS_CALLBACKS"}) {
        EXPECT_TRUE(frame.environment().value(QString::fromLatin1(key))) << key;
    }

    ASSERT_TRUE(frame.graphQL());
    EXPECT_THROW(frame.graphQL()->modelProvider(), cloud::ApiOperationException) << "GraphQL waits for the configuration";
    runTask(configure(frame.cloudClientService()));
    EXPECT_TRUE(frame.cloudClient().isConfigured());
    const auto api = frame.cloudClient().plugin<cloud::ApiPlugin>();
    ASSERT_TRUE(api);
    EXPECT_TRUE(api->options().modelProvider);
    EXPECT_EQ(&frame.graphQL()->modelProvider(), api->options().modelProvider.get());

    runTask(frame.firebase().initialize());
    EXPECT_TRUE(frame.analyticsClient().isInitialized());
    EXPECT_TRUE(hooks.errorHandler()) << "crash collection is in place";

    const AppEnvironment environment = runTask(frame.appEnvironment().resolve());
    EXPECT_TRUE(environment.isVersionKnown()) << environment.clientVersion.toStdString();
}

} // namespace
} // namespace qv

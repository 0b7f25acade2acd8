#include "packages/common/services/cloud/cloud_client_service.h"

#include "deployments/deployment.h"
#include "packages/cloud_client/plugins.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using qv::test::runTask;

QCoro::Task<void> await(CloudClientService::Configuration configuration)
{
    co_await configuration;
}

class CloudClientServiceTest : public ::testing::Test {
protected:
    CloudClientService service(QString document = deployment::cloudConfigurationDocument())
    {
        return CloudClientService(client, [document] { return document; }, [this] {
            ++pluginSets;
            return std::vector<std::shared_ptr<cloud::CloudPlugin>>{
                std::make_shared<cloud::CognitoAuthPlugin>(), std::make_shared<cloud::S3StoragePlugin>(),
                std::make_shared<cloud::ApiPlugin>(cloud::ApiPluginOptions{})};
        });
    }

    cloud::CloudClient client;
    int pluginSets = 0;
};

TEST_F(CloudClientServiceTest, EveryCallAnswersTheOneRun)
{
    CloudClientService configuring = service();
    const CloudClientService::Configuration first = configuring.initialize();
    const CloudClientService::Configuration second = configuring.initialize();
    EXPECT_EQ(first, second);
    runTask(await(first));
    runTask(await(second));
    EXPECT_EQ(pluginSets, 1) << "the plugins are created and added once";
    EXPECT_EQ(client.plugins().size(), 3u);
    EXPECT_TRUE(client.isConfigured());
    EXPECT_EQ(configuring.initialize(), first) << "also after the run is done";
}

TEST_F(CloudClientServiceTest, AClientConfiguredBeforeIsAcceptedSilently)
{
    // Another configuration got there first: adding the plugins is refused as configured.
    CloudClientService earlier = service();
    runTask(await(earlier.initialize()));
    CloudClientService later = service();
    EXPECT_NO_THROW(runTask(await(later.initialize())));
    EXPECT_EQ(client.plugins().size(), 3u) << "nothing is added or configured a second time";

    // Plugins in place but the document already applied: refused while configuring.
    cloud::CloudClient configuredBare;
    runTask(configuredBare.configure(QStringLiteral("{}")));
    CloudClientService onBare(configuredBare, &deployment::cloudConfigurationDocument, [] {
        return std::vector<std::shared_ptr<cloud::CloudPlugin>>{};
    });
    EXPECT_NO_THROW(runTask(await(onBare.initialize())));
}

TEST_F(CloudClientServiceTest, AFailedRunStaysFailed)
{
    CloudClientService broken = service(QStringLiteral("{ not json"));
    std::exception_ptr firstError;
    try {
        runTask(await(broken.initialize()));
    } catch (const cloud::ConfigurationError &) {
        firstError = std::current_exception();
    }
    ASSERT_TRUE(firstError) << "a configuration error is passed on unchanged";
    try {
        runTask(await(broken.initialize()));
        ADD_FAILURE() << "a later call succeeded";
    } catch (const cloud::ConfigurationError &) {
        EXPECT_EQ(std::current_exception(), firstError) << "the same failure, no second attempt";
    }
    EXPECT_EQ(pluginSets, 1);

    CloudClientService unreadable(client, []() -> QString { throw deployment::DeploymentError("Not embedded."); },
                                  [] { return std::vector<std::shared_ptr<cloud::CloudPlugin>>{}; });
    EXPECT_THROW(runTask(await(unreadable.initialize())), deployment::DeploymentError);
}

} // namespace
} // namespace qv

#include "packages/cloud_client/cloud_client.h"
#include "packages/cloud_client/plugins.h"

#include "deployments/deployment.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

namespace qv::cloud {
namespace {

using qv::test::runTask;

std::vector<std::shared_ptr<CloudPlugin>> threePlugins()
{
    return {std::make_shared<CognitoAuthPlugin>(), std::make_shared<S3StoragePlugin>(),
            std::make_shared<ApiPlugin>(ApiPluginOptions{})};
}

TEST(CloudClient, TheEmbeddedDocumentConfiguresEveryPlugin)
{
    CloudClient client;
    runTask(client.addPlugins(threePlugins()));
    runTask(client.configure(deployment::cloudConfigurationDocument()));
    ASSERT_TRUE(client.isConfigured());

    const auto auth = client.plugin<CognitoAuthPlugin>();
    const auto storage = client.plugin<S3StoragePlugin>();
    const auto api = client.plugin<ApiPlugin>();
    ASSERT_TRUE(auth && storage && api);
    const QString region = auth->identityPool().region;
    EXPECT_FALSE(auth->identityPool().id.isEmpty());
    EXPECT_FALSE(auth->credentialStorage().useDataProtection);
    EXPECT_EQ(auth->userPool().region, region);
    EXPECT_EQ(storage->region(), region);

    const auto rest = api->endpoint(EndpointType::Rest);
    const auto graphQl = api->endpoint(EndpointType::GraphQL);
    ASSERT_TRUE(rest && graphQl);
    EXPECT_EQ(rest->url.path(), QStringLiteral("/prd"));
    EXPECT_EQ(rest->authorizationType, QStringLiteral("AWS_IAM"));
    EXPECT_EQ(graphQl->url.path(), QStringLiteral("/graphql"));
    EXPECT_EQ(graphQl->authorizationType, QStringLiteral("OPENID_CONNECT"));
    EXPECT_EQ(rest->region, region);
    EXPECT_EQ(graphQl->region, region);
}

TEST(CloudClient, TheDocumentHasTheConfigurationShape)
{
    const Json document = Json::parse(deployment::cloudConfigurationDocument().toStdString());
    EXPECT_EQ(document["Version"], "1.0");
    const Json &auth = document["auth"]["plugins"]["awsCognitoAuthPlugin"];
    EXPECT_EQ(auth["Version"], "0.1.0");
    EXPECT_EQ(auth["IdentityManager"], (Json{{"Default", Json::object()}}));
    EXPECT_EQ(auth["AppSync"]["Default"]["AuthMode"], "OPENID_CONNECT");
    const std::string graphQlName = [&] {
        for (const auto &[name, entry] : document["api"]["plugins"]["awsAPIPlugin"].items()) {
            if (entry["endpointType"] == "GraphQL") {
                return name;
            }
        }
        return std::string();
    }();
    EXPECT_EQ(auth["AppSync"]["Default"]["ClientDatabasePrefix"], graphQlName + "_OPENID_CONNECT");
    EXPECT_EQ(auth["AppSync"]["Default"]["ApiUrl"],
              document["api"]["plugins"]["awsAPIPlugin"][graphQlName]["endpoint"]);
    const Json &policy = auth["Auth"]["Default"];
    EXPECT_EQ(policy["authenticationFlowType"], "USER_SRP_AUTH");
    EXPECT_EQ(policy["passwordProtectionSettings"]["passwordPolicyMinLength"], 8);
    EXPECT_EQ(policy["mfaTypes"], (Json{"SMS", "TOTP"}));
    EXPECT_EQ(document["storage"]["plugins"]["awsS3StoragePlugin"]["defaultAccessLevel"], "guest");
}

TEST(CloudClient, ConfiguresOnceAndTakesNoPluginsAfterwards)
{
    CloudClient client;
    runTask(client.addPlugins(threePlugins()));
    EXPECT_THROW(runTask(client.addPlugins({std::make_shared<S3StoragePlugin>()})), PluginError)
        << "one plugin per category";
    runTask(client.configure(deployment::cloudConfigurationDocument()));
    EXPECT_THROW(runTask(client.configure(deployment::cloudConfigurationDocument())), AlreadyConfiguredError);
    EXPECT_THROW(runTask(client.addPlugins({std::make_shared<S3StoragePlugin>()})), AlreadyConfiguredError);
}

TEST(CloudClient, UnusableDocumentsAreConfigurationErrors)
{
    const Json valid = Json::parse(deployment::cloudConfigurationDocument().toStdString());
    auto without = [&](const char *pointer) {
        Json copy = valid;
        const Json::json_pointer at(pointer);
        copy.at(at.parent_pointer()).erase(at.back());
        return copy.dump();
    };
    auto with = [&](const char *pointer, const Json &value) {
        Json copy = valid;
        copy[Json::json_pointer(pointer)] = value;
        return copy.dump();
    };
    struct Case {
        const char *name;
        std::string document;
    };
    const Case cases[] = {
        {"not json", "{ \"api\": "},
        {"not an object", "[1, 2]"},
        {"no storage section", without("/storage")},
        {"no identity pool", without("/auth/plugins/awsCognitoAuthPlugin/CredentialsProvider")},
        {"unknown endpoint type", with("/api/plugins/awsAPIPlugin/quorvane/endpointType", "SOAP")},
        {"endpoint not http", with("/api/plugins/awsAPIPlugin/quorvane/endpoint", "ftp://x/graphql")},
        {"no APIs", with("/api/plugins/awsAPIPlugin", Json::object())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudClient client;
        runTask(client.addPlugins(threePlugins()));
        EXPECT_THROW(runTask(client.configure(QString::fromStdString(c.document))), ConfigurationError);
        EXPECT_FALSE(client.isConfigured());
    }
}

} // namespace
} // namespace qv::cloud

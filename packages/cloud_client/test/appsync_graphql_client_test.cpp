#include "packages/cloud_client/api/appsync_graphql_client.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/test/cloud_test_support.h"
#include "packages/common/net/network_limits.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/later_turn.h"
#include "tools/devcloud/body_writer.h"
#include "tools/devcloud/dev_cloud_server.h"

#include <QSet>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace qv::cloud {
namespace {

using qv::test::runTask;

struct Widget {
    QString name;
    static Widget fromJson(const Json &json) { return Widget{fromStd(json.at("name").get<std::string>())}; }
};

GraphQLRequest<Widget> widgetRequest()
{
    return GraphQLRequest<Widget>(GraphQLRequestBase(QStringLiteral("query getWidget($id: ID!) { getWidget(id: $id) { name } }"),
                                                     std::make_shared<const Json>(Json{{"id", "w-1"}}),
                                                     QStringLiteral("getWidget")),
                                  [](const Json &value, const GraphQLRequest<Widget> &) { return Widget::fromJson(value); });
}

class AppSyncGraphQLClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0));
        server.addRoute("POST", QStringLiteral("/graphql"), [this](const devcloud::HttpRequest &request) {
            received.append(request);
            return answer;
        });
        client = test::configuredClient(server.url(QStringLiteral("/graphql")), tokens);
        api = std::make_shared<AppSyncGraphQLClient>(*client, clock);
    }

    FakeClock clock;
    devcloud::DevCloudServer server{clock};
    std::shared_ptr<test::FakeTokenProvider> tokens = std::make_shared<test::FakeTokenProvider>();
    std::unique_ptr<CloudClient> client;
    std::shared_ptr<AppSyncGraphQLClient> api;
    QList<devcloud::HttpRequest> received;
    devcloud::HttpResponse answer = devcloud::HttpResponse::json(Json{{"data", {{"getWidget", {{"name", "Gear"}}}}}});
};

TEST_F(AppSyncGraphQLClientTest, PostsTheDocumentWithTheAccessToken)
{
    const GraphQLResponse<Widget> response = runTask(api->query(widgetRequest()));
    ASSERT_TRUE(response.data);
    EXPECT_EQ(response.data->name, QStringLiteral("Gear"));
    EXPECT_FALSE(response.hasErrors());

    ASSERT_EQ(received.size(), 1);
    const devcloud::HttpRequest &request = received.front();
    EXPECT_EQ(request.header("Authorization"), QByteArray("token-1")) << "the token itself, as OpenID Connect mode takes it";
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(Json::parse(request.body.toStdString()),
              (Json{{"query", "query getWidget($id: ID!) { getWidget(id: $id) { name } }"}, {"variables", {{"id", "w-1"}}}}));
}

TEST_F(AppSyncGraphQLClientTest, AnswersAreTakenApartByTheirShape)
{
    struct Case {
        const char *name;
        devcloud::HttpResponse answer;
        bool hasData;
        std::vector<GraphQLResponseError> errors;
    };
    const Case cases[] = {
        {"data and errors", devcloud::HttpResponse::json(Json{{"data", {{"getWidget", {{"name", "Gear"}}}}},
                                                               {"errors", {{{"message", "Partly wrong"}}}}}),
         true, {{QStringLiteral("Partly wrong"), std::nullopt}}},
        {"null data", devcloud::HttpResponse::json(Json{{"data", {{"getWidget", nullptr}}}}), false, {}},
        {"no data at all", devcloud::HttpResponse::json(Json{{"data", nullptr}}), false, {}},
        {"a failed call keeps its errors",
         devcloud::HttpResponse::json(Json{{"errors", {{{"errorType", "DynamoDB:ConditionalCheckFailedException"}, {"message", "Failed."}}}}}, 400),
         false, {{QStringLiteral("Failed."), QStringLiteral("DynamoDB:ConditionalCheckFailedException")}}},
        {"undecodable data beside errors is dropped",
         devcloud::HttpResponse::json(Json{{"data", {{"getWidget", {{"other", 1}}}}}, {"errors", {{{"message", "Broken"}}}}}),
         false, {{QStringLiteral("Broken"), std::nullopt}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        const GraphQLResponse<Widget> response = runTask(api->query(widgetRequest()));
        EXPECT_EQ(response.data.has_value(), c.hasData);
        EXPECT_EQ(response.errors, c.errors);
    }
}

// A token the API refuses (401 or 403, whatever the body says) is renewed once and the
// request sent again; renewed and refused again, the session ends; a renewal that fails
// leaves the refusal to the caller. Other failures renew nothing.
TEST_F(AppSyncGraphQLClientTest, ARefusedTokenIsRenewedOnceThenTheSessionEnds)
{
    const devcloud::HttpResponse refused = devcloud::HttpResponse::json(
        Json{{"errors", {{{"errorType", "UnauthorizedException"}, {"message", "Token has expired."}}}}}, 401);
    struct Case {
        const char *name;
        QSet<QByteArray> acceptedTokens;
        int refusalStatus;
        bool renewalFails;
        std::optional<int> failure; // the status the caller gets
        bool data;                  // else: the answer, with its data or not
        int renewals, ends;
        QList<QByteArray> sent;
    };
    const Case cases[] = {
        {"renewed token accepted", {"token-2"}, 401, false, std::nullopt, true, 1, 0, {"token-1", "token-2"}},
        {"403 alike", {"token-2"}, 403, false, std::nullopt, true, 1, 0, {"token-1", "token-2"}},
        {"renewed token refused too", {}, 401, false, 401, false, 1, 1, {"token-1", "token-2"}},
        {"renewal refused", {}, 401, true, 401, false, 1, 0, {"token-1"}},
        {"a server failure is no refusal: its errors come back", {}, 500, false, std::nullopt, false, 0, 0, {"token-1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto tokensOfCase = std::make_shared<test::FakeTokenProvider>();
        auto renewal = std::make_shared<test::FakeSessionRenewal>(tokensOfCase);
        renewal->renewalFails = c.renewalFails;
        const auto renewing = test::configuredClient(server.url(QStringLiteral("/graphql")), tokensOfCase, {}, renewal);
        AppSyncGraphQLClient withRenewal(*renewing, clock);
        QList<QByteArray> sent;
        server.addRoute("POST", QStringLiteral("/graphql"), [&](const devcloud::HttpRequest &request) {
            sent.append(request.header("Authorization"));
            if (c.acceptedTokens.contains(request.header("Authorization"))) {
                return answer;
            }
            devcloud::HttpResponse refusal = refused;
            refusal.status = c.refusalStatus;
            return refusal;
        });
        try {
            const GraphQLResponse<Widget> response = runTask(withRenewal.query(widgetRequest()));
            EXPECT_FALSE(c.failure);
            EXPECT_EQ(response.data.has_value(), c.data);
        } catch (const HttpStatusException &error) {
            EXPECT_EQ(std::optional<int>(error.statusCode()), c.failure);
        }
        EXPECT_EQ(renewal->renewals, c.renewals);
        EXPECT_EQ(renewal->ends, c.ends);
        EXPECT_EQ(sent, c.sent);
    }
}

TEST_F(AppSyncGraphQLClientTest, FailuresOfTheCallArePassedOnAsTheirKind)
{
    answer = devcloud::HttpResponse::bytes("<html>Bad gateway</html>", "text/html", 502);
    try {
        runTask(api->query(widgetRequest()));
        FAIL() << "no failure";
    } catch (const HttpStatusException &error) {
        EXPECT_EQ(error.statusCode(), 502);
    }

    answer = devcloud::HttpResponse::json(Json{{"data", {{"getWidget", {{"other", 1}}}}}});
    EXPECT_ANY_THROW(runTask(api->query(widgetRequest()))) << "data that cannot be read fails the call";

    tokens->token.reset();
    const qsizetype before = received.size();
    try {
        runTask(api->query(widgetRequest()));
        FAIL() << "no failure";
    } catch (const ApiOperationException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("No access token is available for the GraphQL API."));
    }
    EXPECT_EQ(received.size(), before) << "nothing goes out without a token";
}

QCoro::Task<void> endlessBody(devcloud::BodyWriter &writer)
{
    const QByteArray piece(256 * 1024, '[');
    while (writer.write(piece)) {
        co_await laterTurn();
    }
}

TEST_F(AppSyncGraphQLClientTest, AnAnswerLargerThanAllowedIsANetworkFailureAndTheNextCallIsServed)
{
    devcloud::HttpResponse endless;
    endless.setHeader("Content-Type", "application/json");
    endless.stream = endlessBody;
    devcloud::HttpResponse declared = endless;
    declared.setHeader("Content-Length", QByteArray::number(net::kMaxApiReplyBytes + 1));
    for (const devcloud::HttpResponse &hostile : {endless, declared}) {
        answer = hostile;
        EXPECT_THROW(runTask(api->query(widgetRequest())), NetworkException);

        answer = devcloud::HttpResponse::json(Json{{"data", {{"getWidget", {{"name", "Gear"}}}}}});
        const GraphQLResponse<Widget> served = runTask(api->query(widgetRequest()));
        ASSERT_TRUE(served.data);
        EXPECT_EQ(served.data->name, QStringLiteral("Gear"));
    }
}

TEST_F(AppSyncGraphQLClientTest, AnUnreachableApiIsANetworkFailure)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    auto unreachable = test::configuredClient(QUrl(QStringLiteral("http://127.0.0.1:%1/graphql").arg(port)), tokens);
    AppSyncGraphQLClient offline(*unreachable, clock);
    EXPECT_THROW(runTask(offline.query(widgetRequest())), NetworkException);
}

TEST_F(AppSyncGraphQLClientTest, NothingWorksBeforeTheClientIsConfigured)
{
    CloudClient unconfigured;
    AppSyncGraphQLClient early(unconfigured, clock);
    EXPECT_THROW(early.modelProvider(), ApiOperationException);
    EXPECT_THROW(runTask(early.query(widgetRequest())), ApiOperationException);
}

} // namespace
} // namespace qv::cloud

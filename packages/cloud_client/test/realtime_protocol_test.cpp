#include "packages/cloud_client/api/realtime_protocol.h"

#include "runtime/core/json.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace qv::cloud::realtime {
namespace {

TEST(RealtimeProtocol, TheRealtimeEndpointFollowsTheGraphQLEndpoint)
{
    struct Case {
        const char *graphQL;
        const char *realtime;
        const char *host;
    };
    const Case cases[] = {
        {"https://abc123.appsync-api.eu-central-2.amazonaws.com/graphql",
         "wss://abc123.appsync-realtime-api.eu-central-2.amazonaws.com/graphql",
         "abc123.appsync-api.eu-central-2.amazonaws.com"},
        {"https://api.example.ch/graphql", "wss://api.example.ch/graphql/realtime", "api.example.ch"},
        {"https://api.example.ch/graphql/", "wss://api.example.ch/graphql/realtime", "api.example.ch"},
        {"http://127.0.0.1:47800/graphql", "ws://127.0.0.1:47800/graphql/realtime", "127.0.0.1:47800"},
        {"https://api.example.ch:8443/graphql", "wss://api.example.ch:8443/graphql/realtime", "api.example.ch:8443"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.graphQL);
        const QUrl endpoint(QString::fromLatin1(c.graphQL));
        EXPECT_EQ(realtimeEndpoint(endpoint).toString(), QString::fromLatin1(c.realtime));
        EXPECT_EQ(apiHost(endpoint), QString::fromLatin1(c.host));
    }
}

TEST(RealtimeProtocol, TheConnectionCarriesTheAuthorisationInItsHeaderParameter)
{
    // A token whose base64 form has "+" and "/": the query must keep them intact.
    const QString token = QStringLiteral("ey>>>???.payload~~~.sig");
    const QUrl url = connectionUrl(QUrl(QStringLiteral("http://127.0.0.1:47800/graphql")), token);
    EXPECT_EQ(url.scheme(), QStringLiteral("ws"));
    EXPECT_EQ(url.path(), QStringLiteral("/graphql/realtime"));

    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("payload"), QUrl::FullyDecoded), QStringLiteral("e30="));
    const QByteArray header =
        QByteArray::fromBase64(query.queryItemValue(QStringLiteral("header"), QUrl::FullyDecoded).toLatin1(),
                               QByteArray::AbortOnBase64DecodingErrors);
    EXPECT_EQ(Json::parse(header.toStdString()), (Json{{"Authorization", toStd(token)}, {"host", "127.0.0.1:47800"}}));
}

TEST(RealtimeProtocol, StartAndStopMessages)
{
    const GraphQLRequestBase request(QStringLiteral("subscription onUpdateX { onUpdateX { owner } }"),
                                     std::make_shared<const Json>(Json::object()), QStringLiteral("onUpdateX"));
    const Json start = Json::parse(startMessage(QStringLiteral("s-1"), request, QStringLiteral("tok"),
                                                QStringLiteral("api.example.ch"))
                                       .toStdString());
    EXPECT_EQ(start.at("type"), "start");
    EXPECT_EQ(start.at("id"), "s-1");
    // The document travels as JSON text inside the payload.
    EXPECT_EQ(Json::parse(start.at("payload").at("data").get<std::string>()),
              (Json{{"query", "subscription onUpdateX { onUpdateX { owner } }"}, {"variables", Json::object()}}));
    EXPECT_EQ(start.at("payload").at("extensions"),
              (Json{{"authorization", {{"Authorization", "tok"}, {"host", "api.example.ch"}}}}));

    EXPECT_EQ(Json::parse(stopMessage(QStringLiteral("s-1")).toStdString()), (Json{{"type", "stop"}, {"id", "s-1"}}));
    EXPECT_EQ(Json::parse(connectionInitMessage().toStdString()), (Json{{"type", "connection_init"}}));
}

TEST(RealtimeProtocol, ReadsServerMessagesDefensively)
{
    const Message ack = parseMessage(R"({"type":"connection_ack","payload":{"connectionTimeoutMs":300000}})");
    EXPECT_EQ(ack.type, QStringLiteral("connection_ack"));
    EXPECT_EQ(connectionTimeoutMs(ack), 300000);
    EXPECT_EQ(connectionTimeoutMs(parseMessage(R"({"type":"connection_ack"})")), kDefaultConnectionTimeoutMs);
    EXPECT_EQ(connectionTimeoutMs(parseMessage(R"({"type":"connection_ack","payload":{"connectionTimeoutMs":-1}})")),
              kDefaultConnectionTimeoutMs);

    const Message error = parseMessage(
        R"({"type":"error","id":"s-1","payload":{"errors":[{"errorType":"UnauthorizedException","message":"Denied"}]}})");
    EXPECT_EQ(error.id, QStringLiteral("s-1"));
    const auto errors = payloadErrors(*error.payload);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, QStringLiteral("Denied"));
    EXPECT_EQ(errors[0].errorType, QStringLiteral("UnauthorizedException"));

    for (const char *broken : {"not json", "[1,2]", R"({"type":5,"payload":"x"})"}) {
        SCOPED_TRACE(broken);
        const Message message = parseMessage(broken);
        EXPECT_TRUE(message.type.isEmpty());
        ASSERT_TRUE(message.payload);
        EXPECT_TRUE(message.payload->is_object());
    }
}

} // namespace
} // namespace qv::cloud::realtime

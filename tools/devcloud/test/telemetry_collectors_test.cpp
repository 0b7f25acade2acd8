#include "tools/devcloud/telemetry_collectors.h"
#include "tools/devcloud/test/http_client.h"

#include "testkit/testkit.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

namespace qv::devcloud {
namespace {

using test::ClientReply;

constexpr const char *kKey = "0123456789abcdef0123456789abcdef";

QByteArray auth(const char *key = kKey)
{
    return QByteArray("Sentry sentry_version=7, sentry_client=test/1, sentry_key=") + key;
}

QByteArray envelopeWith(const QByteArray &payload, bool withLength = true)
{
    QByteArray item = withLength ? "{\"type\":\"event\",\"length\":" + QByteArray::number(payload.size()) + "}"
                                 : QByteArray("{\"type\":\"event\"}");
    return "{\"event_id\":\"e1\"}\n" + item + "\n" + payload + "\n";
}

class TelemetryCollectorsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen(0)); }

    ClientReply post(const QString &path, const QByteArray &body, HttpHeaders headers = {})
    {
        return qv::test::runTask(test::send(client, "POST", server.baseUrl().resolved(QUrl(path)), body, headers));
    }

    DevCloudServer server;
    TelemetryCollectors telemetry{server};
    QNetworkAccessManager client;
};

TEST_F(TelemetryCollectorsTest, TakesAnEnvelopeWithAValidAuthHeader)
{
    const QByteArray payload = R"({"event_id":"e1","level":"error","message":{"formatted":"line1\nline2"}})";
    for (bool withLength : {true, false}) {
        SCOPED_TRACE(withLength);
        telemetry.crashes.clear();
        const ClientReply reply = post(QStringLiteral("/api/1/envelope/"), envelopeWith(payload, withLength),
                                       {{"X-Sentry-Auth", auth()}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.json(), (Json{{"id", "e1"}}));
        ASSERT_EQ(telemetry.crashes.envelopes().size(), 1);
        const auto &envelope = telemetry.crashes.envelopes()[0];
        EXPECT_EQ(envelope.projectId, QStringLiteral("1"));
        EXPECT_EQ(envelope.publicKey, QString::fromLatin1(kKey));
        EXPECT_EQ((*envelope.event)["level"], "error");
    }
    const ClientReply listed = qv::test::runTask(test::send(client, "GET", server.url(QStringLiteral("/_devcloud/crash-events"))));
    EXPECT_EQ(listed.json()["events"][0]["event_id"], "e1");
}

TEST_F(TelemetryCollectorsTest, RefusesEnvelopesItCannotTake)
{
    const QByteArray good = envelopeWith(R"({"event_id":"e1"})");
    struct Case {
        const char *name;
        const char *path;
        QByteArray body;
        HttpHeaders headers;
        int status;
    };
    const Case cases[] = {
        {"no auth header", "/api/1/envelope/", good, {}, 401},
        {"wrong version", "/api/1/envelope/", good, {{"X-Sentry-Auth", "Sentry sentry_version=6, sentry_client=t, sentry_key=" + QByteArray(kKey)}}, 401},
        {"short key", "/api/1/envelope/", good, {{"X-Sentry-Auth", auth("abc")}}, 401},
        {"secret sent", "/api/1/envelope/", good, {{"X-Sentry-Auth", auth() + ", sentry_secret=x"}}, 401},
        {"project not numeric", "/api/x/envelope/", good, {{"X-Sentry-Auth", auth()}}, 404},
        {"no items", "/api/1/envelope/", "{}", {{"X-Sentry-Auth", auth()}}, 400},
        {"length past the end", "/api/1/envelope/", "{}\n{\"type\":\"event\",\"length\":99}\n{}\n", {{"X-Sentry-Auth", auth()}}, 400},
        {"no event item", "/api/1/envelope/", "{}\n{\"type\":\"session\",\"length\":2}\n{}\n", {{"X-Sentry-Auth", auth()}}, 400},
        {"event not json", "/api/1/envelope/", envelopeWith("nope"), {{"X-Sentry-Auth", auth()}}, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(QString::fromLatin1(c.path), c.body, c.headers).status, c.status);
    }
    EXPECT_TRUE(telemetry.crashes.envelopes().isEmpty());

    telemetry.crashes.setAcceptedKey(QStringLiteral("ffffffffffffffffffffffffffffffff"));
    EXPECT_EQ(post(QStringLiteral("/api/1/envelope/"), good, {{"X-Sentry-Auth", auth()}}).status, 403);
}

TEST_F(TelemetryCollectorsTest, TakesAnalyticsBatchesOfValidEvents)
{
    const std::string instance = "0123456789abcdef0123456789abcdef";
    const Json good{{"app_instance_id", instance},
                    {"events", {{{"name", "dictation_started"}, {"params", {{"locked", 1}, {"mode", "hold"}}}}}}};
    struct Case {
        const char *name;
        const char *query;
        Json body;
        int status;
    };
    Json tooMany = good;
    tooMany["events"] = Json::array();
    for (int i = 0; i < 26; ++i) {
        tooMany["events"].push_back(Json{{"name", "e"}});
    }
    Json badName = good;
    badName["events"][0]["name"] = "1st";
    Json badParam = good;
    badParam["events"][0]["params"]["flag"] = true;
    Json noInstance = good;
    noInstance.erase("app_instance_id");
    const Case cases[] = {
        {"good", "?firebase_app_id=app", good, 204},
        {"no app id", "", good, 400},
        {"no instance id", "?firebase_app_id=app", noInstance, 400},
        {"too many events", "?firebase_app_id=app", tooMany, 400},
        {"bad event name", "?firebase_app_id=app", badName, 400},
        {"boolean parameter", "?firebase_app_id=app", badParam, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QStringLiteral("/mp/collect") + QString::fromLatin1(c.query);
        EXPECT_EQ(post(path, QByteArray::fromStdString(c.body.dump())).status, c.status);
    }
    ASSERT_EQ(telemetry.analytics.batches().size(), 1);
    EXPECT_EQ(telemetry.analytics.batches()[0].appId, QStringLiteral("app"));
    ASSERT_EQ(telemetry.analytics.events().size(), 1);
    EXPECT_EQ(telemetry.analytics.events()[0]["name"], "dictation_started");
}

} // namespace
} // namespace qv::devcloud

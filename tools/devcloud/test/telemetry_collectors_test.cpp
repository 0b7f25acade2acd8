#include "tools/devcloud/server_limits.h"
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
        {"nothing it keeps", "/api/1/envelope/", "{}\n{\"type\":\"session\",\"length\":2}\n{}\n", {{"X-Sentry-Auth", auth()}}, 400},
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

QByteArray item(const char *type, const QByteArray &payload)
{
    return "{\"type\":\"" + QByteArray(type) + "\",\"length\":" + QByteArray::number(payload.size()) + "}\n" + payload +
           "\n";
}

const QByteArray kTransaction =
    R"({"type":"transaction","event_id":"22222222222222222222222222222222","transaction":"app.start",)"
    R"("contexts":{"trace":{"trace_id":"33333333333333333333333333333333","span_id":"4444444444444444"}},"spans":[]})";
const QByteArray kReplayEvent =
    R"({"type":"replay_event","replay_id":"11111111111111111111111111111111","segment_id":0,"replay_type":"buffer"})";
// The recording: its header line, then binary bytes that may hold line feeds.
const QByteArray kRecording = QByteArray("{\"segment_id\":0}\n[]\n\x00\xff\n", 22);

TEST_F(TelemetryCollectorsTest, KeepsTransactionsAndReplaysAndListsTheirItems)
{
    const QByteArray transaction = "{}\n" + item("transaction", kTransaction);
    const QByteArray replay = "{\"event_id\":\"11111111111111111111111111111111\"}\n" + item("replay_event", kReplayEvent) +
                              item("replay_recording", kRecording);
    EXPECT_EQ(post(QStringLiteral("/api/1/envelope/"), transaction, {{"X-Sentry-Auth", auth()}}).json(),
              (Json{{"id", "22222222222222222222222222222222"}}));
    EXPECT_EQ(post(QStringLiteral("/api/1/envelope/"), replay, {{"X-Sentry-Auth", auth()}}).json(),
              (Json{{"id", "11111111111111111111111111111111"}}));

    EXPECT_TRUE(telemetry.crashes.envelopes().isEmpty()) << "neither carries an error event";
    ASSERT_EQ(telemetry.crashes.received().size(), 2);
    const auto *recording = telemetry.crashes.received()[1].item(QStringLiteral("replay_recording"));
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(recording->payload, kRecording) << "binary payloads arrive byte for byte";

    const ClientReply listed =
        qv::test::runTask(test::send(client, "GET", server.url(QStringLiteral("/_devcloud/crash-envelopes"))));
    EXPECT_EQ(listed.json()["envelopes"][0]["items"], (Json::array({{{"type", "transaction"}, {"size", kTransaction.size()}}})));
    EXPECT_EQ(listed.json()["envelopes"][1]["items"],
              (Json::array({{{"type", "replay_event"}, {"size", kReplayEvent.size()}},
                            {{"type", "replay_recording"}, {"size", kRecording.size()}}})));
}

TEST_F(TelemetryCollectorsTest, RefusesMalformedTransactionsAndReplays)
{
    QByteArray deep;
    for (int i = 0; i < 100; ++i) {
        deep += "{\"a\":";
    }
    deep += "1" + QByteArray(100, '}');
    QByteArray manyItems = "{}\n";
    for (int i = 0; i < 101; ++i) {
        manyItems += item("transaction", kTransaction);
    }
    struct Case {
        const char *name;
        QByteArray body;
    };
    const Case cases[] = {
        {"replay event without recording", "{}\n" + item("replay_event", kReplayEvent)},
        {"recording without replay event", "{}\n" + item("replay_recording", kRecording)},
        {"recording without header line", "{}\n" + item("replay_event", kReplayEvent) + item("replay_recording", "[]")},
        {"replay id not an event id", "{}\n" + item("replay_event", R"({"replay_id":"x","segment_id":0})") +
                                          item("replay_recording", kRecording)},
        {"transaction without spans", "{}\n" + item("transaction", R"({"type":"transaction","contexts":{"trace":{}}})")},
        {"transaction without trace", "{}\n" + item("transaction", R"({"type":"transaction","spans":[]})")},
        {"event nested too deeply", "{}\n" + item("event", deep)},
        {"too many items", manyItems},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(QStringLiteral("/api/1/envelope/"), c.body, {{"X-Sentry-Auth", auth()}}).status, 400);
    }
    EXPECT_TRUE(telemetry.crashes.received().isEmpty());
}

TEST_F(TelemetryCollectorsTest, KeepsOnlyTheLatestEnvelopes)
{
    const qsizetype sent = limits::kCrashEnvelopesKept + 3;
    for (qsizetype i = 0; i < sent; ++i) {
        QByteArray transaction = kTransaction;
        transaction.replace("app.start", "start-" + QByteArray::number(i));
        ASSERT_EQ(post(QStringLiteral("/api/1/envelope/"), "{}\n" + item("transaction", transaction),
                       {{"X-Sentry-Auth", auth()}})
                      .status,
                  200);
    }
    ASSERT_EQ(telemetry.crashes.received().size(), limits::kCrashEnvelopesKept);
    EXPECT_EQ((*telemetry.crashes.received().front().item(QStringLiteral("transaction"))->json)["transaction"],
              "start-3")
        << "the oldest went first";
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

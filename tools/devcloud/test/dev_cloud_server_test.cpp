#include "tools/devcloud/byte_range.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/test/http_client.h"

#include "testkit/testkit.h"

#include <QNetworkAccessManager>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::devcloud {
namespace {

using test::ClientReply;
using namespace std::chrono_literals;

QCoro::Task<void> sendInto(std::optional<ClientReply> &reply, QNetworkAccessManager &client, QUrl url)
{
    reply = co_await test::send(client, "GET", url);
}

class DevCloudServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString(); }

    ClientReply call(const QByteArray &method, const QString &path, const QByteArray &body = {},
                     const HttpHeaders &headers = {})
    {
        return qv::test::runTask(test::send(client, method, server.baseUrl().resolved(QUrl(path)), body, headers));
    }

    DevCloudServer server;
    QNetworkAccessManager client;
};

TEST_F(DevCloudServerTest, ListensOnLoopbackOnly)
{
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(server.baseUrl(), QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.port())));
    EXPECT_EQ(server.webSocketUrl("/x"), QUrl(QStringLiteral("ws://127.0.0.1:%1/x").arg(server.port())));
    EXPECT_FALSE(server.listen(0)) << "a second listen must not bind another port";

    DevCloudServer rival;
    EXPECT_FALSE(rival.listen(server.port()));
    EXPECT_FALSE(rival.errorString().isEmpty());
}

struct BuiltInCase {
    const char *method;
    const char *path;
    int status;
    Json body; // null: no body expected
    const char *allow = nullptr;
};

TEST_F(DevCloudServerTest, AnswersHealthAndJsonErrorsForUnknownRoutes)
{
    const BuiltInCase cases[] = {
        {"GET", "/health", 200, Json{{"status", "ok"}}},
        {"HEAD", "/health", 200, nullptr},
        {"GET", "/nowhere", 404, Json{{"error", "No route for GET /nowhere."}}},
        {"GET", "/health/extra", 404, Json{{"error", "No route for GET /health/extra."}}},
        {"POST", "/health", 405, Json{{"error", "Method POST is not allowed on /health."}}, "GET"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const ClientReply reply = call(c.method, QString::fromUtf8(c.path));
        EXPECT_EQ(reply.status, c.status);
        if (c.body.is_null()) {
            EXPECT_TRUE(reply.body.isEmpty());
        } else {
            EXPECT_EQ(reply.header("Content-Type"), "application/json");
            EXPECT_EQ(reply.json(), c.body);
        }
        if (c.allow) {
            EXPECT_EQ(reply.header("Allow"), c.allow);
        }
    }
    // HEAD announces the length of the body it leaves out.
    EXPECT_EQ(call("HEAD", "/health").header("Content-Length"),
              QByteArray::number(QByteArray(R"({"status":"ok"})").size()));
}

TEST_F(DevCloudServerTest, HandlersSeeTheWholeRequest)
{
    server.addRoute("post", "/echo/{id}", [](const HttpRequest &request) {
        return HttpResponse::json(Json{
            {"method", request.method.toStdString()},
            {"path", toStd(request.path)},
            {"id", toStd(request.pathParameters.value("id"))},
            {"query", toStd(request.query.queryItemValue("q", QUrl::FullyDecoded))},
            {"header", request.header("x-probe").toStdString()},
            {"body", request.jsonBody()},
        }, 201);
    });
    const ClientReply reply = call("POST", "/echo/a%20b?q=one%26two", R"({"n":3,"m":[1.0]})",
                                   {{"Content-Type", "application/json"}, {"X-Probe", "seen"}});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.json(), (Json{
        {"method", "POST"},
        {"path", "/echo/a b"},
        {"id", "a b"},
        {"query", "one&two"},
        {"header", "seen"},
        {"body", Json::parse(R"({"n":3,"m":[1.0]})")},
    }));
}

TEST_F(DevCloudServerTest, RoutesAreTriedInOrderAndReplacedBySameRegistration)
{
    server.addRoute("GET", "/items/special", [](const HttpRequest &) { return HttpResponse::json("special"); });
    server.addRoute("GET", "/items/{id}", [](const HttpRequest &r) { return HttpResponse::json(toStd(r.pathParameters["id"])); });
    EXPECT_EQ(call("GET", "/items/special").json(), "special");
    EXPECT_EQ(call("GET", "/items/7").json(), "7");

    server.addRoute("GET", "/health", [](const HttpRequest &) { return HttpResponse::json("replaced", 503); });
    const ClientReply replaced = call("GET", "/health");
    EXPECT_EQ(replaced.status, 503);
    EXPECT_EQ(replaced.json(), "replaced");
}

TEST_F(DevCloudServerTest, HandlerFailuresBecomeJsonErrors)
{
    server.addRoute("POST", "/json", [](const HttpRequest &request) { return HttpResponse::json(request.jsonBody()); });
    server.addRoute("GET", "/teapot", [](const HttpRequest &) -> HttpResponse { throw HttpError(418, "Short and stout."); });
    server.addRoute("GET", "/broken", [](const HttpRequest &) -> HttpResponse { throw std::runtime_error("boom"); });

    const struct {
        const char *method;
        const char *path;
        QByteArray body;
        int status;
        const char *error;
    } cases[] = {
        {"POST", "/json", "{not json", 400, "The request body is not valid JSON."},
        {"POST", "/json", "", 400, "The request body is not valid JSON."},
        {"GET", "/teapot", {}, 418, "Short and stout."},
        {"GET", "/broken", {}, 500, "Internal error: boom"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.toStdString());
        const ClientReply reply = call(c.method, QString::fromUtf8(c.path), c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.json(), (Json{{"error", c.error}}));
    }
    // The server keeps serving after a handler failed.
    EXPECT_EQ(call("POST", "/json", "[1]").json(), Json::parse("[1]"));
}

TEST_F(DevCloudServerTest, ServesByteRangesOverTheWire)
{
    QByteArray artifact(100'000, '\0');
    for (int i = 0; i < artifact.size(); ++i) {
        artifact[i] = char(i * 7);
    }
    server.addRoute("GET", "/releases/{file*}", [&](const HttpRequest &request) {
        if (request.pathParameters["file"] != "stable/app.zip") {
            throw HttpError(404, "No such release file.");
        }
        return byteRangeResponse(request, artifact, "application/zip");
    });

    const ClientReply resumed = call("GET", "/releases/stable/app.zip", {}, {{"Range", "bytes=40000-"}});
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.header("Content-Range"), "bytes 40000-99999/100000");
    EXPECT_EQ(resumed.header("Content-Length"), "60000");
    EXPECT_EQ(resumed.body, artifact.sliced(40000));

    const ClientReply beyond = call("GET", "/releases/stable/app.zip", {}, {{"Range", "bytes=100000-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */100000");

    const ClientReply whole = call("GET", "/releases/stable/app.zip");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, artifact);
}

TEST_F(DevCloudServerTest, ScriptedStatusFaultsAnswerTheNextRequestsOnTheirPath)
{
    server.injectFault("/health", {.times = 2, .status = 503});
    server.injectFault("/health", {.times = 1, .status = 429});
    EXPECT_EQ(call("GET", "/nowhere").status, 404) << "faults stay on their path";
    const ClientReply first = call("GET", "/health");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.json(), (Json{{"error", "Injected fault."}}));
    EXPECT_EQ(call("GET", "/health").status, 503);
    EXPECT_EQ(call("GET", "/health").status, 429);
    EXPECT_EQ(call("GET", "/health").status, 200);

    server.injectFault("/health", {.times = 5, .status = 500});
    server.clearFaults();
    EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(DevCloudServerTest, DelayedAnswersDoNotHoldUpOtherRequests)
{
    server.injectFault("/health", {.delay = 1s});
    std::optional<ClientReply> slow;
    auto slowTask = sendInto(slow, client, server.url("/health"));

    EXPECT_EQ(call("GET", "/nowhere").status, 404);
    EXPECT_FALSE(slow.has_value());
    ASSERT_TRUE(qv::test::pumpUntil([&] { return slow.has_value(); }));
    EXPECT_EQ(slow->status, 200);
    EXPECT_EQ(slow->json(), (Json{{"status", "ok"}}));
}

TEST_F(DevCloudServerTest, DelayedAnswerToAClientThatLeftIsDropped)
{
    // The second delay runs out after the first, so its answer proves the first
    // timer fired on a socket the client had already closed.
    server.injectFault("/health", {.delay = 50ms});
    server.injectFault("/health", {.status = 504, .delay = 200ms});
    QTcpSocket abandoned;
    abandoned.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(qv::test::pumpUntil([&] { return abandoned.state() == QAbstractSocket::ConnectedState; }));
    abandoned.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(qv::test::pumpUntil([&] { return abandoned.bytesToWrite() == 0; }));
    qv::test::pumpPending();
    abandoned.abort();

    EXPECT_EQ(call("GET", "/health").status, 504);
    EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(DevCloudServerTest, WebSocketRoutesShareThePort)
{
    QList<QString> seenPaths;
    server.addWebSocketRoute("/echo", [&](QWebSocket *socket) {
        seenPaths.append(socket->requestUrl().path());
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [socket](const QString &text) { socket->sendTextMessage(text); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                         [socket](const QByteArray &data) { socket->sendBinaryMessage(data); });
    });

    QWebSocket echo;
    QList<QString> texts;
    QList<QByteArray> binaries;
    QObject::connect(&echo, &QWebSocket::textMessageReceived, [&](const QString &t) { texts.append(t); });
    QObject::connect(&echo, &QWebSocket::binaryMessageReceived, [&](const QByteArray &b) { binaries.append(b); });
    echo.open(server.webSocketUrl("/echo"));
    ASSERT_TRUE(qv::test::pumpUntil([&] { return echo.state() == QAbstractSocket::ConnectedState; }));
    echo.sendTextMessage(QStringLiteral("grüß dich"));
    echo.sendBinaryMessage(QByteArray("\x00\x01\xff", 3));
    ASSERT_TRUE(qv::test::pumpUntil([&] { return !texts.isEmpty() && !binaries.isEmpty(); }));
    EXPECT_EQ(texts, QList<QString>{QStringLiteral("grüß dich")});
    EXPECT_EQ(binaries, QList<QByteArray>{QByteArray("\x00\x01\xff", 3)});
    EXPECT_EQ(seenPaths, QList<QString>{"/echo"});

    // HTTP on the same port keeps working next to the open socket.
    EXPECT_EQ(call("GET", "/health").status, 200);
    // A plain request to a websocket path is told to upgrade.
    EXPECT_EQ(call("GET", "/echo").status, 426);

    QWebSocket stray;
    std::optional<QAbstractSocket::SocketError> strayError;
    QObject::connect(&stray, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [&](QAbstractSocket::SocketError e) { strayError = e; });
    stray.open(server.webSocketUrl("/unknown"));
    ASSERT_TRUE(qv::test::pumpUntil([&] { return strayError.has_value(); }));
    EXPECT_NE(stray.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(call("GET", "/health").status, 200);
}

} // namespace
} // namespace qv::devcloud

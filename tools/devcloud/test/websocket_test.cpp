#include "tools/devcloud/test/raw_http.h"
#include "tools/devcloud/test/server_fixture.h"

#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

namespace qv::devcloud {
namespace {

using test::RawClient;
using namespace std::chrono_literals;

// The start of a websocket handshake as a client sends it, for checking answers byte by byte.
QByteArray handshake(const QByteArray &target, const QByteArray &extraHeaders = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n";
}

class WebSocketTest : public test::ServerTest {
protected:
    // Opens a client websocket and pumps until it is connected or has failed.
    bool open(QWebSocket &socket, const QString &path, const QStringList &subprotocols = {})
    {
        QWebSocketHandshakeOptions options;
        options.setSubprotocols(subprotocols);
        bool failed = false;
        QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &socket,
                         [&] { failed = true; });
        socket.open(server.webSocketUrl(path), options);
        qv::test::pumpUntil([&] { return failed || socket.state() == QAbstractSocket::ConnectedState; });
        QObject::disconnect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &socket, nullptr);
        return socket.state() == QAbstractSocket::ConnectedState;
    }
};

TEST_F(WebSocketTest, RoutesShareThePortWithHttp)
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


TEST_F(WebSocketTest, UpgradesCanBeRefusedBeforeTheHandshake)
{
    DevCloudServer::WebSocketRoute route;
    route.check = [](const HttpRequest &request) {
        const QByteArray authorization = request.header("Authorization");
        if (authorization.isEmpty()) {
            throw HttpError(401, "A token is needed.");
        }
        if (authorization != "Bearer good") {
            throw HttpError(HttpResponse::json(Json{{"errorType", "Forbidden"}}, 403, "application/x-amz-json-1.1"));
        }
    };
    route.handler = [](QWebSocket *socket, const HttpRequest &) { socket->sendTextMessage("welcome"); };
    server.addWebSocketRoute("/realtime", route);
    server.injectFault("GET", "/realtime", {.status = 503});
    server.injectFault("GET", "/realtime", {.drop = DevCloudServer::Drop::BeforeResponse});

    const struct {
        const char *name;
        QByteArray request;
        int status; // 0: dropped unanswered
        QByteArray contentType;
        QByteArray body;
    } cases[] = {
        {"scripted fault", handshake("/realtime", "Authorization: Bearer good\r\n"), 503, "application/json",
         R"({"error":"Injected fault."})"},
        {"scripted drop", handshake("/realtime", "Authorization: Bearer good\r\n"), 0, {}, {}},
        {"no token", handshake("/realtime"), 401, "application/json", R"({"error":"A token is needed."})"},
        {"wrong token", handshake("/realtime", "Authorization: Bearer bad\r\n"), 403, "application/x-amz-json-1.1",
         R"({"errorType":"Forbidden"})"},
        {"no endpoint", handshake("/elsewhere"), 404, "application/json",
         R"({"error":"No websocket endpoint at /elsewhere."})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(server.port());
        ASSERT_TRUE(raw.connect());
        raw.send(c.request);
        ASSERT_TRUE(raw.waitForClose()) << "a refused upgrade ends the connection";
        if (c.status == 0) {
            EXPECT_TRUE(raw.received().isEmpty());
            continue;
        }
        const auto responses = raw.responses();
        ASSERT_EQ(responses.size(), 1);
        EXPECT_EQ(responses[0].status, c.status);
        EXPECT_EQ(responses[0].header("Content-Type"), c.contentType);
        EXPECT_EQ(responses[0].body, c.body);
        EXPECT_EQ(server.journal().last().status, c.status);
    }

    // The accepted handshake, byte by byte, then a client library on the same endpoint.
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connect());
    raw.send(handshake("/realtime", "Authorization: Bearer good\r\n"));
    ASSERT_TRUE(qv::test::pumpUntil([&] { return raw.received().contains("welcome"); }));
    EXPECT_TRUE(raw.received().startsWith("HTTP/1.1 101"));
    EXPECT_TRUE(raw.received().contains("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    EXPECT_EQ(server.journal().last().status, 101);

    QWebSocket client;
    QNetworkRequest request(server.webSocketUrl("/realtime"));
    request.setRawHeader("Authorization", "Bearer good");
    QList<QString> messages;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString &text) { messages.append(text); });
    client.open(request);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages, QList<QString>{"welcome"});
}

TEST_F(WebSocketTest, SubprotocolsAreAgreedFromTheClientsOffer)
{
    QString serverSide;
    DevCloudServer::WebSocketRoute route;
    route.subprotocols = {"realtime", "graphql-ws"};
    route.handler = [&](QWebSocket *socket, const HttpRequest &) { serverSide = socket->subprotocol(); };
    server.addWebSocketRoute("/graphql", route);

    const struct {
        QStringList offered;
        QString agreed;
    } cases[] = {
        {{"other", "graphql-ws"}, "graphql-ws"},
        {{"graphql-ws", "realtime"}, "graphql-ws"}, // the client's order counts
        {{"other"}, ""},
        {{}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offered.join(',').toStdString());
        serverSide = "unset";
        QWebSocket client;
        ASSERT_TRUE(open(client, "/graphql", c.offered));
        ASSERT_TRUE(qv::test::pumpUntil([&] { return serverSide != "unset"; }));
        EXPECT_EQ(client.subprotocol(), c.agreed);
        EXPECT_EQ(serverSide, c.agreed);
    }
}

TEST_F(WebSocketTest, HandlersGetTheUpgradeRequest)
{
    std::optional<HttpRequest> seen;
    DevCloudServer::WebSocketRoute route;
    route.handler = [&](QWebSocket *, const HttpRequest &request) { seen = request; };
    server.addWebSocketRoute("/listen/{session}", route);

    QWebSocket client;
    QNetworkRequest request(QUrl(server.webSocketUrl("/").toString(QUrl::RemovePath) + "/listen/a%2Fb?token=t%201"));
    request.setRawHeader("X-Probe", "seen");
    client.open(request);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return seen.has_value(); }));
    EXPECT_EQ(seen->target, "/listen/a%2Fb?token=t%201");
    EXPECT_EQ(seen->pathParameters.value("session"), "a/b");
    EXPECT_EQ(seen->query.queryItemValue("token", QUrl::FullyDecoded), "t 1");
    EXPECT_EQ(seen->header("x-probe"), "seen");
}

TEST_F(WebSocketTest, RoutesMayBeReplacedFromTheirOwnHandler)
{
    QList<QString> greetings;
    server.addWebSocketRoute("/hello", [this, greeting = QString("first")](QWebSocket *socket) {
        server.addWebSocketRoute("/hello", [](QWebSocket *later) { later->sendTextMessage("later"); });
        socket->sendTextMessage(greeting);
    });
    for (int i = 0; i < 2; ++i) {
        QWebSocket client;
        QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString &text) { greetings.append(text); });
        ASSERT_TRUE(open(client, "/hello"));
        ASSERT_TRUE(qv::test::pumpUntil([&] { return greetings.size() == i + 1; }));
    }
    EXPECT_EQ(greetings, (QList<QString>{"first", "later"}));
}

} // namespace
} // namespace qv::devcloud

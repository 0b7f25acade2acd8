// devcloud facing a peer that sends too much, too slowly or never finishes: each
// is refused on its own, and the server goes on answering everyone else.

#include "tools/devcloud/server_limits.h"
#include "tools/devcloud/speech_stand_in.h"
#include "tools/devcloud/test/raw_http.h"
#include "tools/devcloud/test/server_fixture.h"

#include <QWebSocket>

#include <memory>
#include <vector>

namespace qv::devcloud {
namespace {

using test::RawClient;
using namespace std::chrono_literals;

class HostilePeerTest : public test::ServerTest {
protected:
    // A fresh client still gets its answer.
    void expectServing()
    {
        RawClient next(server.port());
        ASSERT_TRUE(next.connect());
        next.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(next.waitForResponses(1));
        EXPECT_EQ(next.responses()[0].status, 200);
    }
};

TEST_F(HostilePeerTest, EachHostileRequestIsRefusedAndTheServerGoesOnServing)
{
    struct Case {
        const char *name;
        QByteArray sent;
        Clock::Duration wait; // fake time that passes before the answer is due
        int status;           // 0: closed without an answer
    };
    const QByteArray bigHead = "GET /health HTTP/1.1\r\nX-Pad: " + QByteArray(limits::kMaxHeadSize, 'p') + "\r\n\r\n";
    const QByteArray bigBody =
        "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(limits::kMaxRequestBodySize + 1) + "\r\n\r\n";
    const Case cases[] = {
        {"nothing sent", "", limits::kHeadTimeout, 408},
        {"unfinished head", "GET /health HTTP/1.1\r\nHost: x\r\n", limits::kHeadTimeout, 408},
        {"bare LF head", "GET /health HTTP/1.1\nHost: x\n\n", 0s, 400},
        {"body shorter than its length", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
         limits::kBodyTimeout, 408},
        {"head too large", bigHead, 0s, 431},
        {"body too large", bigBody, 0s, 413},
        {"idle after an answer", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", limits::kIdleTimeout, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient hostile(server.port());
        ASSERT_TRUE(hostile.connect());
        hostile.send(c.sent);
        qv::test::pumpPending(20);
        if (c.wait > 0s) {
            clock.advance(c.wait - 1s);
            qv::test::pumpPending(20);
            EXPECT_FALSE(hostile.closed()) << "not before its time";
            clock.advance(1s);
        }
        ASSERT_TRUE(hostile.waitForClose());
        QList<test::RawResponse> answers = hostile.responses();
        if (c.name == std::string("idle after an answer")) {
            ASSERT_EQ(answers.size(), 1);
            EXPECT_EQ(answers[0].status, 200);
        } else {
            ASSERT_EQ(answers.size(), 1);
            EXPECT_EQ(answers[0].status, c.status);
            EXPECT_EQ(answers[0].header("Connection"), "close");
        }
        expectServing();
    }
}

TEST_F(HostilePeerTest, ConnectionsBeyondTheLimitAreAnswered503AndServedAgainOnceOneEnds)
{
    const int limit = server.maxConnections();
    ASSERT_GT(limit, 0);
    ASSERT_LE(limit, limits::kMaxConnections);
    std::vector<std::unique_ptr<RawClient>> held;
    // A few at a time, so the listen queue never overflows.
    for (int i = 0; i < limit; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port()));
        if (i % 16 == 15 || i + 1 == limit) {
            ASSERT_TRUE(qv::test::pumpUntil([&] { return server.openConnections() == i + 1; }))
                << server.openConnections() << " of " << i + 1;
        }
    }

    RawClient refused(server.port());
    ASSERT_TRUE(refused.waitForResponses(1));
    EXPECT_EQ(refused.responses()[0].status, 503);
    EXPECT_TRUE(refused.waitForClose());

    held.front()->abort();
    held.erase(held.begin());
    ASSERT_TRUE(qv::test::pumpUntil([&] { return server.openConnections() == limit - 1; }));
    expectServing();
}

TEST_F(HostilePeerTest, TheJournalKeepsLargeBodiesOutAndOnlyTheLatestEntries)
{
    const QByteArray large(limits::kJournalBodySize + 1, 'b');
    EXPECT_EQ(call("POST", "/health", large).status, 405);
    EXPECT_EQ(call("POST", "/health", "small").status, 405);
    const QList<JournalEntry> journal = server.journal();
    ASSERT_EQ(journal.size(), 2);
    EXPECT_TRUE(journal[0].body.isEmpty());
    EXPECT_EQ(journal[0].bodySize, large.size());
    EXPECT_EQ(journal[1].body, "small");

    for (std::size_t i = 0; i < limits::kJournalEntries; ++i) {
        RawClient client(server.port());
        ASSERT_TRUE(client.connect());
        client.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(client.waitForClose());
    }
    EXPECT_EQ(std::size_t(server.journal().size()), limits::kJournalEntries);
}

class HostileSocketTest : public HostilePeerTest {
protected:
    // Opens a websocket to the speech endpoint and sends `message` first.
    std::unique_ptr<QWebSocket> openAndSend(const QString &message)
    {
        auto socket = std::make_unique<QWebSocket>();
        socket->open(server.webSocketUrl(QString::fromLatin1(RealtimeSpeechStandIn::kSpeechPath)));
        if (!qv::test::pumpUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; })) {
            return nullptr;
        }
        socket->sendTextMessage(message);
        return socket;
    }

    DictationStandIns standIns{server};
};

TEST_F(HostileSocketTest, NothingIsKeptOfAConnectionWithoutAValidTokenAndLargeMessagesClose1009)
{
    struct Case {
        const char *name;
        QString message;
        QWebSocketProtocol::CloseCode closeCode;
    };
    const QString noToken = QStringLiteral(R"({"api_key":"not issued","pad":")") + QString(64 * 1024, u'x')
                            + QStringLiteral("\"}");
    const Case cases[] = {
        {"a configuration without a valid token", noToken, QWebSocketProtocol::CloseCodeNormal},
        {"a message larger than allowed", QString(limits::kMaxWebSocketMessageSize + 1, u'x'),
         QWebSocketProtocol::CloseCodeTooMuchData},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWebSocket> socket = openAndSend(c.message);
        ASSERT_TRUE(socket);
        ASSERT_TRUE(qv::test::pumpUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_EQ(socket->closeCode(), c.closeCode);
        for (const auto &record : standIns.speech.connections()) {
            EXPECT_TRUE(record->configurationText.isEmpty());
        }
        expectServing();
    }
}

TEST_F(HostileSocketTest, AnUnmaskedClientFrameClosesWith1002BeforeTheEndpointSeesIt)
{
    QStringList seen;
    server.addWebSocketRoute("/echo", [&](QWebSocket *socket) {
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [&](const QString &text) { seen << text; });
    });
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connect());
    raw.send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(qv::test::pumpUntil([&] { return raw.received().contains("\r\n\r\n"); }));
    ASSERT_TRUE(raw.received().startsWith("HTTP/1.1 101"));
    const qsizetype handshakeEnd = raw.received().indexOf("\r\n\r\n") + 4;

    raw.send(QByteArray("\x81\x05hello", 7)); // a text frame without a mask
    ASSERT_TRUE(raw.waitForClose());
    EXPECT_EQ(raw.received().mid(handshakeEnd), QByteArray("\x88\x02\x03\xea", 4));
    qv::test::pumpPending(20);
    EXPECT_TRUE(seen.isEmpty());
    expectServing();
}

} // namespace
} // namespace qv::devcloud

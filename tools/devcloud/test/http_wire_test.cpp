#include "runtime/core/later_turn.h"
#include "tools/devcloud/body_writer.h"
#include "tools/devcloud/test/raw_http.h"
#include "tools/devcloud/test/server_fixture.h"

#include <stdexcept>

namespace qv::devcloud {
namespace {

using test::ClientReply;
using test::RawClient;
using test::RawResponse;
using namespace std::chrono_literals;

QByteArray digits(int size)
{
    QByteArray text;
    for (int i = 0; i < size; ++i) {
        text += char('0' + i % 10);
    }
    return text;
}

QList<QByteArray> bodiesOf(const QList<RawResponse> &responses)
{
    QList<QByteArray> bodies;
    for (const RawResponse &response : responses) {
        bodies.append(response.body);
    }
    return bodies;
}

// What goes over the wire: pipelining, limits, streamed bodies and drops, seen
// through a raw socket where a client library would hide it.
class HttpWireTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        server.addRoute("POST", "/echo", [](const HttpRequest &request) {
            return HttpResponse::bytes(request.body, "text/plain");
        });
        server.addRoute("GET", "/fast", [](const HttpRequest &) { return HttpResponse::bytes("fast", "text/plain"); });
        server.addRoute("GET", "/slow", [this](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            co_await clock.delay(1s);
            co_return HttpResponse::bytes("slow", "text/plain");
        });
        server.addRoute("GET", "/hundred", [](const HttpRequest &) {
            return HttpResponse::bytes(digits(100), "application/octet-stream");
        });
        server.addRoute("GET", "/paced", [](const HttpRequest &) {
            return HttpResponse::paced(HttpResponse::bytes(digits(10), "application/octet-stream"), 4, 1s);
        });
    }

    // Opens a raw connection and sends `bytes` on it.
    std::unique_ptr<RawClient> send(const QByteArray &bytes)
    {
        auto raw = std::make_unique<RawClient>(server.port());
        EXPECT_TRUE(raw->connect());
        raw->send(bytes);
        return raw;
    }
};

TEST_F(HttpWireTest, PipelinedAnswersKeepRequestOrderWhenOneIsDelayed)
{
    auto raw = send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
                    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(waitForRequests(3));
    qv::test::pumpPending();
    EXPECT_TRUE(raw->received().isEmpty()) << "later answers wait for the delayed first one";
    EXPECT_EQ(server.journal()[1].status, 0);

    clock.advance(1s);
    ASSERT_TRUE(raw->waitForResponses(3));
    EXPECT_EQ(bodiesOf(raw->responses()), (QList<QByteArray>{"slow", "fast", "hello"}));

    // The connection stays open for more.
    raw->send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(raw->waitForResponses(4));
    EXPECT_EQ(raw->responses()[3].body, "fast");
    EXPECT_FALSE(raw->closed());
}

TEST_F(HttpWireTest, ConnectionsCloseWhereTheClientAsks)
{
    const struct {
        const char *name;
        QByteArray requests;
    } cases[] = {
        {"Connection: close", "GET /fast HTTP/1.1\r\nConnection: close\r\n\r\nGET /fast HTTP/1.1\r\n\r\n"},
        {"HTTP/1.0", "GET /fast HTTP/1.0\r\n\r\nGET /fast HTTP/1.0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearJournal();
        auto raw = send(c.requests);
        ASSERT_TRUE(raw->waitForClose());
        const auto responses = raw->responses();
        ASSERT_EQ(responses.size(), 1) << "nothing after the closing request is served";
        EXPECT_EQ(responses[0].body, "fast");
        EXPECT_EQ(responses[0].header("Connection"), "close");
        EXPECT_EQ(server.journal().size(), 1);
    }
}

TEST_F(HttpWireTest, MalformedRequestsAreRefusedAndTheConnectionCloses)
{
    const struct {
        const char *name;
        QByteArray request;
        int status;
    } cases[] = {
        {"garbage", "HELLO\r\n\r\n", 400},
        {"bad header", "GET /fast HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"unknown version", "GET /fast HTTP/1.2\r\n\r\n", 505},
        {"chunked upload", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501},
        {"huge head", "GET /fast HTTP/1.1\r\nX-Big: " + QByteArray(70 * 1024, 'a') + "\r\n\r\n", 431},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto raw = send(c.request);
        ASSERT_TRUE(raw->waitForClose());
        const auto responses = raw->responses();
        ASSERT_EQ(responses.size(), 1);
        EXPECT_EQ(responses[0].status, c.status);
        EXPECT_EQ(responses[0].header("Content-Type"), "application/json");
        EXPECT_TRUE(responses[0].body.startsWith(R"({"error":)"));
    }
    EXPECT_TRUE(server.journal().isEmpty()) << "no request was understood";
    EXPECT_EQ(call("GET", "/fast").status, 200);
}

TEST_F(HttpWireTest, BodiesOverTheLimitAreRefusedUnread)
{
    // A body arriving over many reads is kept whole.
    const QByteArray upload = digits(3 * 1024 * 1024);
    EXPECT_EQ(call("POST", "/echo", upload).body, upload);

    server.setMaxRequestBodySize(8);
    EXPECT_EQ(call("POST", "/echo", "12345678").body, "12345678");
    const ClientReply refused = call("POST", "/echo", "123456789");
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.json(), (Json{{"error", "The request body is larger than 8 bytes."}}));

    // Refused from the head alone: the client need not send the body.
    auto raw = send("POST /echo HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
    ASSERT_TRUE(raw->waitForClose());
    EXPECT_EQ(raw->responses().value(0).status, 413);
    EXPECT_EQ(server.journal().last().status, 413);
    EXPECT_TRUE(server.journal().last().body.isEmpty());

    // A client that asks before sending its body is told to go on.
    auto waiting = send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(qv::test::pumpUntil([&] { return waiting->received().contains("\r\n\r\n"); }));
    EXPECT_EQ(waiting->received(), "HTTP/1.1 100 Continue\r\n\r\n");
    waiting->send("hello");
    ASSERT_TRUE(qv::test::pumpUntil([&] { return waiting->received().endsWith("hello"); }));
}

TEST_F(HttpWireTest, PacedBodiesArriveInPiecesOnTheServersClock)
{
    auto raw = send("GET /paced HTTP/1.1\r\n\r\n");
    for (const QByteArray &expected : {QByteArray("0123"), QByteArray("01234567"), QByteArray("0123456789")}) {
        SCOPED_TRACE(expected.toStdString());
        ASSERT_TRUE(qv::test::pumpUntil([&] { return raw->responses().value(0).body == expected; }));
        qv::test::pumpPending();
        EXPECT_EQ(raw->responses()[0].body, expected) << "the next piece waits for the clock";
        EXPECT_EQ(raw->responses()[0].header("Content-Length"), "10");
        clock.advance(1s);
    }
    EXPECT_TRUE(raw->responses()[0].complete);

    // And the connection serves the next request after the stream.
    raw->send("GET /fast HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(raw->waitForResponses(2));
    EXPECT_EQ(raw->responses()[1].body, "fast");
}

TEST_F(HttpWireTest, StreamsWithoutALengthGoOutChunked)
{
    server.addRoute("GET", "/chunks", [](const HttpRequest &) {
        HttpResponse response = HttpResponse::bytes({}, "text/plain");
        response.stream = [](BodyWriter &writer) -> QCoro::Task<void> {
            writer.write("first,");
            writer.write({}); // an empty piece must not end the body
            co_await writer.pause(1s);
            writer.write("second");
        };
        return response;
    });
    std::optional<ClientReply> reply;
    auto task = start(reply, "GET", "/chunks");
    ASSERT_TRUE(qv::test::pumpUntil([&] { return server.journal().value(0).status == 200; }));
    clock.advance(1s);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->error, QNetworkReply::NoError);
    EXPECT_EQ(reply->body, "first,second");
}

TEST_F(HttpWireTest, StreamsThatFallShortOrFailEndTheConnection)
{
    const struct {
        const char *name;
        bool announceLength;
        std::function<void(BodyWriter &)> end;
    } cases[] = {
        {"short of its length", true, [](BodyWriter &) {}},
        {"cut by the producer", true,
         [](BodyWriter &writer) {
             writer.cut();
             EXPECT_FALSE(writer.write("more")) << "nothing goes out after a cut";
         }},
        {"producer throws", true, [](BodyWriter &) { throw std::runtime_error("disk gone"); }},
        {"chunked producer throws", false, [](BodyWriter &) { throw std::runtime_error("disk gone"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.addRoute("GET", "/broken", [&c](const HttpRequest &) {
            HttpResponse response = HttpResponse::bytes({}, "application/octet-stream");
            if (c.announceLength) {
                response.setHeader("Content-Length", "10");
            }
            response.stream = [&c](BodyWriter &writer) -> QCoro::Task<void> {
                writer.write("abc");
                co_await writer.pause(1s);
                c.end(writer);
            };
            return response;
        });
        auto raw = send("GET /broken HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(qv::test::pumpUntil([&] { return raw->responses().value(0).body == "abc"; }));
        clock.advance(1s);
        ASSERT_TRUE(raw->waitForClose());
        const auto responses = raw->responses();
        ASSERT_EQ(responses.size(), 1);
        EXPECT_FALSE(responses[0].complete);
        EXPECT_EQ(responses[0].body, "abc");
    }
}

TEST_F(HttpWireTest, StreamsStopWhenTheClientLeaves)
{
    int piecesWritten = 0;
    bool stopped = false;
    server.addRoute("GET", "/endless", [&](const HttpRequest &) {
        HttpResponse response = HttpResponse::bytes({}, "application/octet-stream");
        response.stream = [&](BodyWriter &writer) -> QCoro::Task<void> {
            while (writer.write("piece")) {
                ++piecesWritten;
                co_await writer.pause(1s);
            }
            stopped = true;
        };
        return response;
    });
    auto raw = send("GET /endless HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(qv::test::pumpUntil([&] { return raw->responses().value(0).body == "piece"; }));
    raw->abort();
    // The paused producer is let go at once, without waiting for its clock.
    ASSERT_TRUE(qv::test::pumpUntil([&] { return stopped; }));
    EXPECT_EQ(piecesWritten, 1);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

// A producer that never ends is told to stop once the length it declared is sent: the
// answer is whole, the rest is dropped and the connection serves the next request.
TEST_F(HttpWireTest, AStreamStopsAtItsDeclaredLength)
{
    int piecesWritten = 0;
    bool stopped = false;
    server.addRoute("GET", "/overlong", [&](const HttpRequest &) {
        HttpResponse response = HttpResponse::bytes({}, "application/octet-stream");
        response.setHeader("Content-Length", "10");
        response.stream = [&](BodyWriter &writer) -> QCoro::Task<void> {
            while (writer.write("piece")) {
                ++piecesWritten;
                co_await laterTurn();
            }
            stopped = true;
        };
        return response;
    });
    auto raw = send("GET /overlong HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(qv::test::pumpUntil([&] { return raw->responses().size() == 2 && stopped; }));
    const auto responses = raw->responses();
    EXPECT_TRUE(responses[0].complete);
    EXPECT_EQ(responses[0].body, "piecepiece");
    EXPECT_EQ(piecesWritten, 2);
    EXPECT_TRUE(responses[1].complete);
}

TEST_F(HttpWireTest, DropFaultsEndTheConnectionBeforeOrInsideTheAnswer)
{
    using Drop = DevCloudServer::Drop;
    const struct {
        const char *name;
        const char *path;
        Drop drop;
        qint64 dropAfterBytes;
        std::chrono::milliseconds delay;
        bool headSent;
        QByteArray body;
    } cases[] = {
        {"before the answer", "/hundred", Drop::BeforeResponse, -1, 0ms, false, {}},
        {"after ten body bytes", "/hundred", Drop::InBody, 10, 0ms, true, digits(10)},
        {"halfway", "/hundred", Drop::InBody, -1, 0ms, true, digits(50)},
        {"inside a paced body", "/paced", Drop::InBody, 6, 0ms, true, digits(6)},
        {"delayed, then dropped", "/hundred", Drop::BeforeResponse, -1, 1s, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearJournal();
        server.injectFault("GET", QString::fromLatin1(c.path),
                           {.delay = c.delay, .drop = c.drop, .dropAfterBytes = c.dropAfterBytes});
        auto raw = send(QByteArray("GET ") + c.path + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(qv::test::pumpUntil([&] {
            clock.advance(1s);
            return raw->closed();
        }));
        const auto responses = raw->responses();
        if (!c.headSent) {
            EXPECT_TRUE(raw->received().isEmpty());
            EXPECT_EQ(server.journal().value(0).status, 0);
            continue;
        }
        ASSERT_EQ(responses.size(), 1);
        EXPECT_EQ(responses[0].status, 200);
        EXPECT_EQ(responses[0].header("Content-Length"), c.path == QByteArray("/paced") ? "10" : "100");
        EXPECT_FALSE(responses[0].complete);
        EXPECT_EQ(responses[0].body, c.body);
        EXPECT_EQ(server.journal().value(0).status, 200);
    }

    // A client library sees both kinds of drop as failures. QNetworkAccessManager
    // sends a request again once when the connection ends before any answer.
    server.injectFault("/hundred", {.times = 2, .drop = Drop::BeforeResponse});
    server.injectFault("/hundred", {.drop = Drop::InBody});
    EXPECT_EQ(call("GET", "/hundred").error, QNetworkReply::RemoteHostClosedError);
    EXPECT_EQ(call("GET", "/hundred").error, QNetworkReply::RemoteHostClosedError);
    EXPECT_EQ(call("GET", "/hundred").body, digits(100));
}

} // namespace
} // namespace qv::devcloud

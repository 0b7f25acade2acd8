/*
 * Runs a DevCloudServer on a loopback port and checks over real connections how it routes
 * requests, turns handler failures into answers, injects faults, delays answers and records its
 * journal. Tests set up routes or faults on the fixture's server, then use call() for a finished
 * reply, or start() to leave a reply pending in an optional. Delays run on the fixture's clock,
 * which stands still until a test advances it. A test of a pending answer therefore waits until
 * the request is in the journal, advances the clock, and pumps the event loop until the reply
 * appears. RawClient takes over where exact bytes or an abrupt disconnect matter.
 */
#include "runtime/core/later_turn.h"
#include "tools/devcloud/byte_range.h"
#include "tools/devcloud/test/raw_http.h"
#include "tools/devcloud/test/server_fixture.h"

#include <stdexcept>

namespace qv::devcloud {
namespace {

using test::ClientReply;
using test::RawClient;
using namespace std::chrono_literals;

class DevCloudServerTest : public test::ServerTest {};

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
    // When left null, the Allow header is not checked for that row.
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
    // The method is registered in lower case on purpose: the request arrives as POST and must
    // still find this route. The handler echoes what it was given, so one reply shows the method,
    // path, parameters, query, headers and body together.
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
    // The escapes test the order of decoding. The query has to be split at "&" before %26 is
    // decoded, or "one%26two" would break into two parameters and q would be just "one". X-Probe
    // is read back as x-probe, so header lookup must ignore case.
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
    // Both patterns match /items/special, and the route registered first wins. Registered the
    // other way round, {id} would take the request and answer with the id.
    server.addRoute("GET", "/items/special", [](const HttpRequest &) { return HttpResponse::json("special"); });
    server.addRoute("GET", "/items/{id}", [](const HttpRequest &r) { return HttpResponse::json(toStd(r.pathParameters["id"])); });
    EXPECT_EQ(call("GET", "/items/special").json(), "special");
    EXPECT_EQ(call("GET", "/items/7").json(), "7");

    // /health already has a built-in GET route. Registering the same method and pattern has to
    // replace it, since a route merely added behind it would never be reached.
    server.addRoute("GET", "/health", [](const HttpRequest &) { return HttpResponse::json("replaced", 503); });
    const ClientReply replaced = call("GET", "/health");
    EXPECT_EQ(replaced.status, 503);
    EXPECT_EQ(replaced.json(), "replaced");
}

TEST_F(DevCloudServerTest, HandlerFailuresBecomeJsonErrors)
{
    server.addRoute("POST", "/json", [](const HttpRequest &request) { return HttpResponse::json(request.jsonBody()); });
    // The return type is spelled out because the body only throws: the lambda would otherwise be
    // deduced to return void and would not be a handler that yields an HttpResponse.
    server.addRoute("GET", "/teapot", [](const HttpRequest &) -> HttpResponse { throw HttpError(418, "Short and stout."); });
    server.addRoute("GET", "/broken", [](const HttpRequest &) -> HttpResponse { throw std::runtime_error("boom"); });

    // An HttpError keeps its own status and text, while another exception becomes a 500 with its
    // what() after "Internal error: ". An empty body counts as invalid JSON, not as null.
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
        // As 7 is odd, i * 7 cut to a byte runs through all 256 values before it repeats, so a
        // slice that starts a few bytes off compares unequal.
        artifact[i] = char(i * 7);
    }
    // {file*} takes the rest of the path, slashes included, so "stable/app.zip" arrives as one
    // parameter; a plain {file} would stop at one segment. The artifact is captured by reference
    // and must outlive the requests below.
    server.addRoute("GET", "/releases/{file*}", [&](const HttpRequest &request) {
        if (request.pathParameters["file"] != "stable/app.zip") {
            throw HttpError(404, "No such release file.");
        }
        return byteRangeResponse(request, artifact, "application/zip");
    });

    // From offset 40000 to the last byte, 99999, there are 100000 - 40000 = 60000 bytes.
    const ClientReply resumed = call("GET", "/releases/stable/app.zip", {}, {{"Range", "bytes=40000-"}});
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.header("Content-Range"), "bytes 40000-99999/100000");
    EXPECT_EQ(resumed.header("Content-Length"), "60000");
    EXPECT_EQ(resumed.body, artifact.sliced(40000));

    // Offset 100000 is one past the last byte, the smallest start that cannot be satisfied.
    const ClientReply beyond = call("GET", "/releases/stable/app.zip", {}, {{"Range", "bytes=100000-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */100000");

    const ClientReply whole = call("GET", "/releases/stable/app.zip");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, artifact);
}

TEST_F(DevCloudServerTest, ScriptedStatusFaultsAnswerTheNextRequestsOnTheirPath)
{
    // Faults on the same path queue up behind each other: two 503s, then one 429, after which the
    // fourth request reaches the real handler and gets 200.
    server.injectFault("/health", {.times = 2, .status = 503});
    server.injectFault("/health", {.times = 1, .status = 429});
    EXPECT_EQ(call("GET", "/nowhere").status, 404) << "faults stay on their path";
    const ClientReply first = call("GET", "/health");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.json(), (Json{{"error", "Injected fault."}}));
    EXPECT_EQ(call("GET", "/health").status, 503);
    EXPECT_EQ(call("GET", "/health").status, 429);
    EXPECT_EQ(call("GET", "/health").status, 200);

    // None of these five has been used when clearFaults() runs, so the next request shows that
    // unused faults are dropped too.
    server.injectFault("/health", {.times = 5, .status = 500});
    server.clearFaults();
    EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(DevCloudServerTest, HandlersSeeTheRawTargetAndRoutesKeepEncodedSlashesInTheirSegment)
{
    HttpRequest seen;
    server.addRoute("GET", "/sign/{key}/{rest*}", [&](const HttpRequest &request) {
        // The request is copied out because the assertions read it after the handler has returned.
        seen = request;
        return HttpResponse::json("signed");
    });
    server.addRoute("GET", "/items/{id}", [](const HttpRequest &request) {
        return HttpResponse::json(toStd(request.pathParameters.value("id")));
    });

    // Raw bytes, so no client library normalises the target on the way.
    const QByteArray target = "/sign/a%2Fb/c%7E/d%2f?X-Amz-Date=20240101T000000Z&list=a%2Cb&empty=&sp=%20";
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connect());
    raw.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Amz-Content-Sha256: abc\r\n\r\n");
    ASSERT_TRUE(raw.waitForResponses(1));
    EXPECT_EQ(raw.responses()[0].status, 200);
    EXPECT_EQ(seen.target, target);
    // The raw path ends before the "?" and keeps its escapes as sent, even the lower-case %2f.
    // Code that computes a signature over the path needs these exact bytes, which cannot be
    // recovered from the decoded form.
    EXPECT_EQ(seen.rawPath, "/sign/a%2Fb/c%7E/d%2f");
    EXPECT_EQ(seen.rawQuery, "X-Amz-Date=20240101T000000Z&list=a%2Cb&empty=&sp=%20");
    // The path is split at literal slashes first and decoded afterwards. So "a%2Fb" stays one
    // segment and becomes "a/b", while {rest*} takes "c%7E/d%2f" and becomes "c~/d/".
    EXPECT_EQ(seen.pathParameters.value("key"), "a/b");
    EXPECT_EQ(seen.pathParameters.value("rest"), "c~/d/");
    EXPECT_EQ(seen.query.queryItemValue("list", QUrl::FullyDecoded), "a,b");
    EXPECT_EQ(seen.header("x-amz-content-sha256"), "abc");

    EXPECT_EQ(call("GET", "/items/a%2Fb").json(), "a/b");
    // With a literal slash the path has two segments after /items, which {id} cannot match.
    EXPECT_EQ(call("GET", "/items/a/b").status, 404);
}

TEST_F(DevCloudServerTest, ErrorBodiesTakeAnyShapeAndContentType)
{
    const Json awsError = {{"__type", "NotAuthorizedException"}, {"message", "Invalid login token."}};
    // One response is sent by three routes to the client: a throw from a plain handler, a throw
    // from a coroutine, and an injected fault. All three must deliver its status, content type and
    // body unchanged.
    const HttpResponse refusal = HttpResponse::json(awsError, 400, "application/x-amz-json-1.1");
    server.addRoute("POST", "/sync", [&](const HttpRequest &) -> HttpResponse { throw HttpError(refusal); });
    // An exception in a coroutine is held by its task and does not leave the handler call itself,
    // so the server has to catch it where it awaits the task. The extra text given to HttpError
    // does not appear in the reply.
    server.addRoute("POST", "/async", [&](const HttpRequest &) -> QCoro::Task<HttpResponse> {
        co_await qv::laterTurn();
        throw HttpError(refusal, "Not authorized.");
    });
    server.addRoute("POST", "/faulty", [](const HttpRequest &) { return HttpResponse::json("fine"); });
    server.injectFault("POST", "/faulty", {.response = refusal});

    for (const char *path : {"/sync", "/async", "/faulty"}) {
        SCOPED_TRACE(path);
        const ClientReply reply = call("POST", QString::fromLatin1(path), "{}");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.header("Content-Type"), "application/x-amz-json-1.1");
        EXPECT_EQ(reply.json(), awsError);
    }
    // A fault with no count given applies to one request, so the second call reaches the handler.
    EXPECT_EQ(call("POST", "/faulty").json(), "fine");
}

TEST_F(DevCloudServerTest, HandlersMayReplaceTheirOwnRouteWhileTheyRun)
{
    // Each first handler answers with its own capture after replacing itself:
    // it must still be alive then.
    server.addRoute("GET", "/once", [this, first = QString("first answer")](const HttpRequest &) {
        server.addRoute("GET", "/once", [](const HttpRequest &) { return HttpResponse::json("later answer"); });
        // A contiguous list of routes would have to grow and move its entries during these
        // additions, while this handler is still running. Its capture is read only afterwards, so
        // a handler destroyed or moved by then would show up here.
        for (int i = 0; i < 50; ++i) {
            server.addRoute("GET", QStringLiteral("/added/%1").arg(i), [i](const HttpRequest &) {
                return HttpResponse::json(i);
            });
        }
        return HttpResponse::json(toStd(first));
    });
    server.addRoute("GET", "/later", [this, first = QString("first slow answer")](const HttpRequest &) -> QCoro::Task<HttpResponse> {
        server.addRoute("GET", "/later", [](const HttpRequest &) { return HttpResponse::json("later slow answer"); });
        // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame.
        // The replaced handler must therefore stay alive until its task ends, not just until the
        // call returns, because "first" is read after this wait.
        co_await clock.delay(1s);
        co_return HttpResponse::json(toStd(first));
    });

    EXPECT_EQ(call("GET", "/once").json(), "first answer");
    EXPECT_EQ(call("GET", "/once").json(), "later answer");
    EXPECT_EQ(call("GET", "/added/49").json(), 49);

    std::optional<ClientReply> slow;
    auto task = start(slow, "GET", "/later");
    // Three calls have been journaled above, so the fourth entry is the pending one. By then its
    // handler has started, and the next call must meet the replacement.
    ASSERT_TRUE(waitForRequests(4));
    EXPECT_EQ(call("GET", "/later").json(), "later slow answer");
    clock.advance(1s);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return slow.has_value(); }));
    EXPECT_EQ(slow->json(), "first slow answer");
}

TEST_F(DevCloudServerTest, AsynchronousHandlersAnswerWhenTheirTaskEnds)
{
    server.addRoute("GET", "/slow/{n}", [this](const HttpRequest &request) -> QCoro::Task<HttpResponse> {
        // Copied before the first suspension: the frame holds the request parameter only as a
        // reference, so a value needed after the wait is best owned by the coroutine.
        const QString n = request.pathParameters.value("n");
        co_await clock.delay(1s);
        if (n == "teapot") {
            throw HttpError(418, "Short and stout.");
        }
        if (n == "broken") {
            throw std::runtime_error("boom");
        }
        co_return HttpResponse::json(toStd(n));
    });

    const struct {
        const char *path;
        int status;
        Json body;
    } cases[] = {
        {"/slow/7", 200, "7"},
        {"/slow/teapot", 418, {{"error", "Short and stout."}}},
        {"/slow/broken", 500, {{"error", "Internal error: boom"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::optional<ClientReply> reply;
        auto task = start(reply, "GET", QString::fromLatin1(c.path));
        // The journal is not cleared between rows, and each row adds two entries, its slow request
        // and the /health call, so the wait counts from the current size.
        const qsizetype before = server.journal().size();
        ASSERT_TRUE(waitForRequests(before + 1));
        // Other requests are served while the handler waits.
        EXPECT_EQ(call("GET", "/health").status, 200);
        EXPECT_FALSE(reply.has_value());
        clock.advance(1s);
        ASSERT_TRUE(qv::test::pumpUntil([&] { return reply.has_value(); }));
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->json(), c.body);
    }
}

TEST_F(DevCloudServerTest, WorkForAClientThatLeftEndsQuietly)
{
    server.addRoute("GET", "/slow", [this](const HttpRequest &) -> QCoro::Task<HttpResponse> {
        co_await clock.delay(1s);
        co_return HttpResponse::json("late");
    });
    // The two rounds abandon different waits: in /slow the handler's own delay, in /health a delay
    // scripted as a fault before the answer.
    for (const char *path : {"/slow", "/health"}) {
        SCOPED_TRACE(path);
        // Makes the abandoned request entry 0 of its round, which both the wait for one request
        // and the status check below depend on.
        server.clearJournal();
        if (QByteArray(path) == "/health") {
            server.injectFault("/health", {.delay = 1s});
        }
        RawClient raw(server.port());
        ASSERT_TRUE(raw.connect());
        raw.send(QByteArray("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(waitForRequests(1));
        // Compared as a difference, because connections from earlier calls may still be open and
        // counted.
        const qsizetype open = server.openConnections();
        // Other connections wait on their idle time-outs meanwhile.
        const std::size_t timers = clock.pendingTimers();
        raw.abort();
        ASSERT_TRUE(qv::test::pumpUntil([&] { return server.openConnections() == open - 1; }));
        if (QByteArray(path) == "/health") {
            EXPECT_EQ(clock.pendingTimers(), timers - 1) << "the scripted delay ends with its connection";
        }
        // Moves past the delay, so that a /slow handler finishes with nobody left to answer. Its
        // journal status must stay 0, the value of an entry that got no answer.
        clock.advance(1s);
        qv::test::pumpPending();
        EXPECT_EQ(server.journal().value(0).status, 0) << "nobody was answered";
        // In the /health round the single scripted delay was used up by the abandoned request, so
        // this call is answered without the clock moving.
        EXPECT_EQ(call("GET", "/health").status, 200);
    }
}

TEST_F(DevCloudServerTest, APausedAnswerEndsWithItsServer)
{
    // The clock is never advanced again: the paused answer must not outlive the server
    // waiting on it (it would keep its task, and whatever that holds, for ever).
    auto own = std::make_unique<DevCloudServer>(clock);
    ASSERT_TRUE(own->listen(0));
    DevCloudServer *paused = own.get();
    // Counts who is still alive: this local, the handler's capture, and the copy in the
    // coroutine's frame. A count back at 1 proves that both the handler and its paused task have
    // been destroyed.
    const auto held = std::make_shared<int>(0);
    bool resumedNormally = false;
    own->addRoute("GET", "/paused", [paused, held, &resumedNormally](const HttpRequest &) -> QCoro::Task<HttpResponse> {
        const std::shared_ptr<int> keep = held;
        QCoro::Task<void> pausing = paused->pause(1h);
        co_await std::move(pausing);
        // Reached only if the pause ends in the ordinary way. Destroying the server must end the
        // task without running this line.
        resumedNormally = true;
        co_return HttpResponse::json("late");
    });
    std::optional<ClientReply> reply;
    const QUrl address = own->url("/paused");
    // The lambda is named, not called in place, because its coroutine reaches reply and address
    // through the lambda's captures after it has suspended.
    const auto ask = [&]() -> QCoro::Task<void> { reply = co_await test::send(client, "GET", address); };
    QCoro::Task<void> asking = ask();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return own->journal().size() == 1; }));

    own.reset();
    EXPECT_TRUE(qv::test::pumpUntil([&] { return held.use_count() == 1; })) << "the paused task still runs";
    EXPECT_FALSE(resumedNormally);
    // The client must see its request end too. Waiting here also keeps reply and address alive for
    // as long as the coroutine uses them.
    ASSERT_TRUE(qv::test::pumpUntil([&] { return reply.has_value(); }));
}

TEST_F(DevCloudServerTest, DelayedAnswersRunOnTheServersClockAndHoldUpNothingElse)
{
    server.injectFault("/health", {.delay = 2s});
    std::optional<ClientReply> slow;
    auto task = start(slow, "GET", "/health");
    ASSERT_TRUE(waitForRequests(1));

    EXPECT_EQ(call("GET", "/nowhere").status, 404);
    // One millisecond short of the two seconds, then exactly on it, so an answer that comes early
    // or late is caught. The delay alone leaves the handler's normal answer unchanged.
    clock.advance(1999ms);
    qv::test::pumpPending();
    EXPECT_FALSE(slow.has_value());
    clock.advance(1ms);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return slow.has_value(); }));
    EXPECT_EQ(slow->status, 200);
    EXPECT_EQ(slow->json(), (Json{{"status", "ok"}}));
}

TEST_F(DevCloudServerTest, FaultsAreKeyedByMethodAndRoutePattern)
{
    server.addRoute("GET", "/items/{id}", [](const HttpRequest &) { return HttpResponse::json("got"); });
    server.addRoute("POST", "/items/{id}", [](const HttpRequest &) { return HttpResponse::json("posted"); });
    // Three queues with different keys: POST on the pattern, any method on the concrete path
    // /items/7, and GET on the pattern. The pattern key covers every id, so /items/1 and /items/7
    // share its two uses. Where several queues match, the one injected first is used up before the
    // next.
    server.injectFault("post", "/items/{id}", {.times = 2, .status = 503});
    server.injectFault("/items/7", {.status = 429});
    server.injectFault("GET", "/items/{id}", {.status = 500});

    const struct {
        const char *method;
        const char *path;
        int status;
    } sequence[] = {
        {"POST", "/items/1", 503}, // the first queue injected comes first
        {"POST", "/items/7", 503},
        {"POST", "/items/7", 429}, // the POST queue is used up; any method on /items/7
        {"GET", "/items/7", 500},
        {"GET", "/items/7", 200},
        {"POST", "/items/1", 200},
        {"GET", "/health", 200},
    };
    for (const auto &step : sequence) {
        SCOPED_TRACE(std::string(step.method) + " " + step.path);
        EXPECT_EQ(call(step.method, QString::fromLatin1(step.path)).status, step.status);
    }
}

TEST_F(DevCloudServerTest, JournalRecordsEveryRequestWithItsAnswer)
{
    EXPECT_EQ(&server.clock(), &clock) << "stand-ins take their expiries from the server's clock";
    server.addRoute("PUT", "/things/{id}", [](const HttpRequest &request) { return HttpResponse::json(request.jsonBody(), 201); });

    // Taken before the first request, as the journal stamps entries from this clock: the PUT gets
    // this time, and the GET exactly five seconds more.
    const auto startTime = clock.now();
    call("PUT", "/things/a%20b?x=1", R"({"n":1})", {{"X-Probe", "seen"}});
    clock.advance(5s);
    call("GET", "/nowhere");

    const QList<JournalEntry> journal = server.journal();
    ASSERT_EQ(journal.size(), 2);
    EXPECT_EQ(journal[0].method, "PUT");
    // The target is recorded as sent, with its escapes and query, not as the decoded path that
    // handlers see.
    EXPECT_EQ(journal[0].target, "/things/a%20b?x=1");
    EXPECT_EQ(headerValue(journal[0].headers, "x-probe"), "seen");
    EXPECT_EQ(journal[0].body, R"({"n":1})");
    EXPECT_EQ(journal[0].time, startTime);
    EXPECT_EQ(journal[0].status, 201);
    EXPECT_EQ(journal[1].method, "GET");
    EXPECT_EQ(journal[1].target, "/nowhere");
    EXPECT_EQ(journal[1].time, startTime + 5s);
    EXPECT_EQ(journal[1].status, 404);

    server.clearJournal();
    call("GET", "/health");
    ASSERT_EQ(server.journal().size(), 1);
    EXPECT_EQ(server.journal()[0].status, 200);
}
} // namespace
} // namespace qv::devcloud

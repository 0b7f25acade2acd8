#include "tools/devcloud/release_feed.h"
#include "tools/devcloud/test/raw_http.h"
#include "tools/devcloud/test/server_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace qv::devcloud {
namespace {

using test::ClientReply;
using test::RawClient;
using test::RawResponse;
using Answer = ReleaseFeed::Answer;
using namespace std::chrono_literals;

QByteArray artifactBytes(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = char('a' + i % 26);
    }
    return bytes;
}

class ReleaseFeedTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        feed.setFile("app.zip", artifact);
    }

    // One request over a plain socket, to see the answer exactly as sent.
    RawResponse raw(const QString &path, const QByteArray &range = {})
    {
        RawClient client(server.port());
        EXPECT_TRUE(client.connect());
        QByteArray request = "GET " + ReleaseFeed::routePath(path).toUtf8() + " HTTP/1.1\r\nHost: x\r\n";
        if (!range.isEmpty()) {
            request += "Range: " + range + "\r\n";
        }
        client.send(request + "\r\n");
        client.waitForResponses(1);
        const auto responses = client.responses();
        return responses.isEmpty() ? RawResponse{} : responses.first();
    }

    const QByteArray artifact = artifactBytes(1000);
    ReleaseFeed feed{server};
};

struct ServedCase {
    const char *name;
    QByteArray range;
    int status;
    QByteArray contentRange;
    qsizetype from; // the body is artifact[from..]
};

TEST_F(ReleaseFeedTest, ServesFilesWithTheirLengthAndByteRanges)
{
    const ServedCase cases[] = {
        {"whole file", {}, 200, {}, 0},
        {"resume from 400", "bytes=400-", 206, "bytes 400-999/1000", 400},
        {"resume from the last byte", "bytes=999-", 206, "bytes 999-999/1000", 999},
        {"at the end", "bytes=1000-", 416, "bytes */1000", -1},
        {"beyond the end", "bytes=5000-", 416, "bytes */1000", -1},
    };
    for (const ServedCase &c : cases) {
        SCOPED_TRACE(c.name);
        const RawResponse response = raw("app.zip", c.range);
        EXPECT_TRUE(response.complete);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Content-Range"), c.contentRange);
        EXPECT_EQ(response.header("Content-Length"), QByteArray::number(response.body.size()));
        if (c.from >= 0) {
            EXPECT_EQ(response.body, artifact.sliced(c.from));
            EXPECT_EQ(response.header("Content-Type"), "application/octet-stream");
        }
    }
    EXPECT_EQ(raw("nothing.zip").status, 404);
}

TEST_F(ReleaseFeedTest, ScriptedAnswersTakeTheNextRequestsOfTheirPathInOrder)
{
    feed.script("app.zip", {Answer::withStatus(503, "busy"), Answer::withStatus(503, "busy")});
    feed.setFile("other.zip", "other");
    EXPECT_EQ(call("GET", feed.url("other.zip").path()).status, 200) << "scripts stay on their path";
    const int expected[] = {503, 503, 200, 200};
    for (int status : expected) {
        EXPECT_EQ(call("GET", feed.url("app.zip").path()).status, status);
    }

    const QList<ReleaseFeed::Request> log = feed.requests("app.zip");
    ASSERT_EQ(log.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].attempt, i + 1);
        EXPECT_EQ(log[i].status, expected[i]);
    }
    EXPECT_EQ(feed.requests().size(), 5);
    feed.clearRequests();
    EXPECT_TRUE(feed.requests().isEmpty());
}

struct MisbehaviourCase {
    const char *name;
    Answer answer;
    QByteArray range;
    int status;
    QByteArray contentRange; // as sent
    QByteArray body;
    bool chunked;
};

TEST_F(ReleaseFeedTest, ScriptedAnswersBendTheRangeRules)
{
    Answer wrongRange;
    wrongRange.contentRange = "bytes 0-599/1000";
    Answer missingRange;
    missingRange.contentRange = "";
    Answer ignoredRange;
    ignoredRange.ignoreRange = true;
    Answer overlong;
    overlong.trailingBytes = "EXTRA";
    Answer unannounced;
    unannounced.unannouncedLength = true;

    const MisbehaviourCase cases[] = {
        {"wrong Content-Range", wrongRange, "bytes=400-", 206, "bytes 0-599/1000", artifact.sliced(400), false},
        {"missing Content-Range", missingRange, "bytes=400-", 206, {}, artifact.sliced(400), false},
        {"200 to a range", ignoredRange, "bytes=400-", 200, {}, artifact, false},
        {"body longer than its range", overlong, "bytes=400-", 206, "bytes 400-999/1000",
         artifact.sliced(400) + "EXTRA", false},
        {"no Content-Length", unannounced, {}, 200, {}, artifact, true},
    };
    for (const MisbehaviourCase &c : cases) {
        SCOPED_TRACE(c.name);
        feed.script("app.zip", {c.answer});
        const RawResponse response = raw("app.zip", c.range);
        EXPECT_TRUE(response.complete);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Content-Range"), c.contentRange);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.header("Transfer-Encoding") == "chunked", c.chunked);
        EXPECT_EQ(response.header("Content-Length").isEmpty(), c.chunked);
    }
}

TEST_F(ReleaseFeedTest, RedirectsCarryTheirLocationOrNone)
{
    feed.script("app.zip", {Answer::redirect(302, "/releases/moved.zip"), Answer::redirectWithoutLocation(301)});
    const RawResponse moved = raw("app.zip");
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "/releases/moved.zip");
    const RawResponse nowhere = raw("app.zip");
    EXPECT_EQ(nowhere.status, 301);
    EXPECT_TRUE(nowhere.header("Location").isEmpty());
    for (const auto &[name, value] : nowhere.headers) {
        EXPECT_NE(name.toLower(), "location");
    }
}

TEST_F(ReleaseFeedTest, CutAnswersEndTheConnectionInsideTheBody)
{
    feed.script("app.zip", {Answer::cut(300)});
    RawClient client(server.port());
    ASSERT_TRUE(client.connect());
    client.send("GET /releases/app.zip HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.waitForClose());
    const RawResponse response = client.responses().value(0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Length"), "1000");
    EXPECT_FALSE(response.complete);
    EXPECT_EQ(response.body, artifact.first(300));
}

TEST_F(ReleaseFeedTest, StalledAnswersHoldTheirBodyUntilTheServersClockMovesOn)
{
    feed.script("app.zip", {Answer::stalled(100, 30s)});
    RawClient client(server.port());
    ASSERT_TRUE(client.connect());
    client.send("GET /releases/app.zip HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(qv::test::pumpUntil([&] { return client.responses().value(0).body.size() == 100; }));
    qv::test::pumpPending(20);
    EXPECT_EQ(client.responses().value(0).body.size(), 100) << "nothing more before the stall ends";

    clock.advance(29s);
    qv::test::pumpPending(20);
    EXPECT_EQ(client.responses().value(0).body.size(), 100);
    clock.advance(1s);
    ASSERT_TRUE(client.waitForResponses(1));
    EXPECT_EQ(client.responses().value(0).body, artifact);
}

// A slow link: a tenth of the feed's rate every 100 ms of the server's clock, with the
// whole length announced; a scripted pace of its own takes the place of the feed's.
TEST_F(ReleaseFeedTest, APacedFeedSendsItsFilesAtItsRate)
{
    Answer faster;
    faster.bytesPerSecond = 5000;
    feed.script("app.zip", {Answer::serve(), faster});
    feed.setBytesPerSecond(1000);
    const auto body = [](const RawClient &client) { return client.responses().value(0).body.size(); };
    const auto bodyReaches = [&](const RawClient &client, qsizetype size) {
        const bool reached = qv::test::pumpUntil([&] { return body(client) >= size; });
        qv::test::pumpPending(20);
        return reached && body(client) == size;
    };
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.connect());
        client.send("GET /releases/app.zip HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(bodyReaches(client, 100)) << "one tenth at once, then nothing: " << body(client);
        EXPECT_EQ(client.responses().value(0).header("Content-Length"), "1000");
        for (qsizetype sent = 200; sent <= 1000; sent += 100) {
            clock.advance(100ms);
            EXPECT_TRUE(bodyReaches(client, sent)) << body(client);
        }
        ASSERT_TRUE(client.waitForResponses(1));
        EXPECT_EQ(client.responses().value(0).body, artifact);
    }
    RawClient client(server.port());
    ASSERT_TRUE(client.connect());
    client.send("GET /releases/app.zip HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(bodyReaches(client, 500)) << "the scripted pace: " << body(client);
    clock.advance(100ms);
    ASSERT_TRUE(client.waitForResponses(1));
    EXPECT_EQ(client.responses().value(0).body, artifact);
}

TEST_F(ReleaseFeedTest, DelayedAnswersWaitOnTheServersClockBeforeTheirHead)
{
    Answer late;
    late.delay = 10s;
    feed.script("app.zip", {late});
    RawClient client(server.port());
    ASSERT_TRUE(client.connect());
    client.send("GET /releases/app.zip HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waitForRequests(1));
    qv::test::pumpPending(20);
    EXPECT_TRUE(client.received().isEmpty());
    clock.advance(10s);
    ASSERT_TRUE(client.waitForResponses(1));
    EXPECT_EQ(client.responses().value(0).status, 200);
}

TEST_F(ReleaseFeedTest, TheRequestLogAlsoHoldsRequestsAnsweredByServerFaults)
{
    server.injectFault(ReleaseFeed::routePath("app.zip"), {.times = 1, .status = 503});
    EXPECT_EQ(call("GET", feed.url("app.zip").path(), {}, {{"Range", "bytes=10-"}}).status, 503);
    EXPECT_EQ(call("GET", feed.url("app.zip").path(), {}, {{"Range", "bytes=10-"}}).status, 206);
    const QList<ReleaseFeed::Request> log = feed.requests();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0].path, "app.zip");
    EXPECT_EQ(log[0].range, "bytes=10-");
    EXPECT_EQ(log[0].status, 503);
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].attempt, 2);
}

TEST_F(ReleaseFeedTest, ServesAFolderWithoutLettingRequestsOutOfIt)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath("feed");
    ASSERT_TRUE(QDir().mkpath(folder + "/1.2.0"));
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write(folder + "/app-archive.json", R"({"schemaVersion":3})");
    write(folder + "/1.2.0/release.json", R"({"schemaVersion":3,"version":"1.2.0"})");
    write(root.filePath("secret.txt"), "outside");
    ASSERT_TRUE(QFile::link(root.filePath("secret.txt"), folder + "/link.txt"));
    feed.setFolder(folder);

    const ClientReply index = call("GET", "/releases/app-archive.json");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Type"), "application/json");
    EXPECT_EQ(index.body, R"({"schemaVersion":3})");
    EXPECT_EQ(call("GET", "/releases/1.2.0/release.json").status, 200);

    const char *outside[] = {"/releases/1.2.0/..%2F..%2Fsecret.txt", "/releases/..%2Fsecret.txt",
                             "/releases/link.txt", "/releases/1.2.0", "/releases/1.2.0%5C..%5C..%5Csecret.txt"};
    for (const char *path : outside) {
        SCOPED_TRACE(path);
        RawClient client(server.port());
        ASSERT_TRUE(client.connect());
        client.send(QByteArray("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(client.waitForResponses(1));
        EXPECT_EQ(client.responses().value(0).status, 404);
        EXPECT_FALSE(client.responses().value(0).body.contains("outside"));
    }

    feed.setFile("app-archive.json", "in memory");
    EXPECT_EQ(call("GET", "/releases/app-archive.json").body, "in memory") << "a set file wins over the folder";
}

} // namespace
} // namespace qv::devcloud

#include "packages/common/net/bounded_reply.h"

#include "runtime/async/fake_clock.h"
#include "runtime/core/later_turn.h"
#include "tools/devcloud/body_writer.h"
#include "tools/devcloud/dev_cloud_server.h"

#include "testkit/testkit.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using devcloud::BodyWriter;
using devcloud::DevCloudServer;
using devcloud::HttpRequest;
using devcloud::HttpResponse;
using Failure = BoundedReply::Failure;

constexpr qint64 kLimit = 64 * 1024;

// A body that never ends, as fast as the client takes it.
QCoro::Task<void> endlessReply(BodyWriter &writer)
{
    const QByteArray piece(16 * 1024, 'x');
    while (writer.write(piece)) {
        co_await laterTurn();
    }
}

// A body that never ends and hardly moves: a byte now and then.
QCoro::Task<void> trickleReply(BodyWriter &writer)
{
    while (writer.write("x")) {
        co_await writer.pause(50ms);
    }
}

class BoundedReplyTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0));
        server.addRoute("GET", QStringLiteral("/endlessReply"), [](const HttpRequest &) {
            HttpResponse response;
            response.stream = endlessReply;
            return response;
        });
        server.addRoute("GET", QStringLiteral("/declared-huge"), [](const HttpRequest &) {
            HttpResponse response;
            response.setHeader("Content-Length", QByteArray::number(qint64(1) << 40));
            response.stream = trickleReply;
            return response;
        });
        server.addRoute("GET", QStringLiteral("/trickleReply"), [](const HttpRequest &) {
            HttpResponse response;
            response.stream = trickleReply;
            return response;
        });
        server.addRoute("GET", QStringLiteral("/exactly-the-limit"), [](const HttpRequest &) {
            return HttpResponse::bytes(QByteArray(kLimit, 'a'), "text/plain");
        });
        server.addRoute("GET", QStringLiteral("/one-byte-over"), [](const HttpRequest &) {
            return HttpResponse::bytes(QByteArray(kLimit + 1, 'a'), "text/plain");
        });
        server.addRoute("GET", QStringLiteral("/refused"), [](const HttpRequest &) {
            return HttpResponse::error(403, QStringLiteral("No."));
        });
        DevCloudServer::Fault silent;
        silent.times = 100;
        silent.delay = 1h;
        server.injectFault(QStringLiteral("/silent"), silent);
    }

    std::unique_ptr<QNetworkReply> get(const QString &path)
    {
        return std::unique_ptr<QNetworkReply>(network.get(QNetworkRequest(server.url(path))));
    }

    BoundedReply read(const QString &path)
    {
        return test::runTask(readBoundedReply(get(path), deadlineClock, {kLimit, 30s}));
    }

    // Reads `path` while the fake time runs on: for answers that never complete.
    BoundedReply readWhileTimePasses(const QString &path)
    {
        return test::runTask(readBoundedReply(get(path), deadlineClock, {kLimit, 30s}), deadlineClock, 1s);
    }

    DevCloudServer server;
    FakeClock deadlineClock;
    QNetworkAccessManager network;
};

TEST_F(BoundedReplyTest, EachHostileAnswerIsRefusedAndTheNextRequestIsServed)
{
    struct Case {
        const char *path;
        Failure failure;
        bool timePasses;
    };
    const Case cases[] = {
        {"/endlessReply", Failure::TooLarge, false},
        {"/declared-huge", Failure::TooLarge, false},
        {"/one-byte-over", Failure::TooLarge, false},
        {"/silent", Failure::TimedOut, true},
        {"/trickleReply", Failure::TimedOut, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const QString path = QString::fromLatin1(c.path);
        const BoundedReply reply = c.timePasses ? readWhileTimePasses(path) : read(path);
        EXPECT_EQ(reply.failure, c.failure);
        EXPECT_EQ(reply.status, 0);
        EXPECT_TRUE(reply.body.isEmpty());
        EXPECT_FALSE(reply.failureText().isEmpty());

        const BoundedReply next = read(QStringLiteral("/health"));
        EXPECT_TRUE(next.ok());
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, R"({"status":"ok"})");
    }
}

TEST_F(BoundedReplyTest, AnswersWithinTheLimitsAreReadWhole)
{
    const BoundedReply full = read(QStringLiteral("/exactly-the-limit"));
    EXPECT_TRUE(full.ok());
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, QByteArray(kLimit, 'a'));

    const BoundedReply refused = read(QStringLiteral("/refused"));
    EXPECT_TRUE(refused.ok());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"No."})");
}

TEST_F(BoundedReplyTest, NoServerIsNoAnswer)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    QUrl url = server.url(QStringLiteral("/health"));
    url.setPort(closed.serverPort());
    closed.close();
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(url)));
    const BoundedReply answer = test::runTask(readBoundedReply(std::move(reply), deadlineClock, {kLimit, 30s}));
    EXPECT_EQ(answer.failure, Failure::NoAnswer);
    EXPECT_FALSE(answer.failureText().isEmpty());
}

} // namespace
} // namespace qv::net

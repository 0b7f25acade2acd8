#include "tools/devcloud/request_head.h"

#include <gtest/gtest.h>

namespace qv::devcloud {
namespace {

using Status = HeadParse::Status;

struct HeadCase {
    const char *name;
    QByteArray received;
    Status status;
    int errorStatus = 0;
};

TEST(RequestHeadTest, TellsCompleteIncompleteAndInvalidHeadsApart)
{
    const HeadCase cases[] = {
        {"bare request", "GET / HTTP/1.1\r\n\r\n", Status::Complete},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", Status::Complete},
        {"head not ended", "GET / HTTP/1.1\r\nHost: x\r\n", Status::Incomplete},
        {"nothing yet", "", Status::Incomplete},
        {"line cut", "GET /pa", Status::Incomplete},
        {"extra space", "GET  / HTTP/1.1\r\n\r\n", Status::Invalid, 400},
        {"lower-case version", "GET / http/1.1\r\n\r\n", Status::Invalid, 400},
        {"no version", "GET /\r\n\r\n", Status::Invalid, 400},
        {"method with slash", "G/ET / HTTP/1.1\r\n\r\n", Status::Invalid, 400},
        {"other version", "GET / HTTP/2.0\r\n\r\n", Status::Invalid, 505},
        {"absolute target", "GET http://h/ HTTP/1.1\r\n\r\n", Status::Invalid, 400},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", Status::Invalid, 400},
        {"bare LF", "GET / HTTP/1.1\nHost: x\r\n\r\n", Status::Invalid, 400},
        {"folded header", "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", Status::Invalid, 400},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Status::Invalid, 400},
        {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", Status::Invalid, 400},
        {"control character", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", Status::Invalid, 400},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Status::Invalid, 501},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", Status::Invalid, 400},
        {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", Status::Invalid, 400},
        {"repeated length", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", Status::Complete},
        {"head too large", "GET / HTTP/1.1\r\nX-A: " + QByteArray(200, 'a') + "\r\n\r\n", Status::Invalid, 431},
        {"unfinished head too large", "GET / HTTP/1.1\r\nX-A: " + QByteArray(200, 'a'), Status::Invalid, 431},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HeadParse parsed = parseRequestHead(c.received, 128);
        EXPECT_EQ(parsed.status, c.status);
        EXPECT_EQ(parsed.errorStatus, c.errorStatus);
        if (c.status == Status::Invalid) {
            EXPECT_FALSE(parsed.error.isEmpty());
        }
    }
}

TEST(RequestHeadTest, KeepsTheHeadAsSentAndMeasuresIt)
{
    const QByteArray head = "\r\nPUT /a%2Fb/c?x=%20&y HTTP/1.0\r\nX-Amz-Date:  20240101T000000Z \r\n"
                            "content-length: 3\r\nConnection: keep-alive\r\n\r\n";
    const HeadParse parsed = parseRequestHead(head + "abcGET", 1024);
    ASSERT_EQ(parsed.status, Status::Complete);
    EXPECT_EQ(parsed.length, head.size());
    EXPECT_EQ(parsed.head.method, "PUT");
    EXPECT_EQ(parsed.head.target, "/a%2Fb/c?x=%20&y");
    EXPECT_EQ(parsed.head.minorVersion, 0);
    EXPECT_EQ(parsed.head.contentLength, 3);
    EXPECT_EQ(parsed.head.headers, (HttpHeaders{{"X-Amz-Date", "20240101T000000Z"},
                                                {"content-length", "3"},
                                                {"Connection", "keep-alive"}}));
    EXPECT_FALSE(parsed.head.keepsConnection()) << "HTTP/1.0 connections end after one answer";

    HttpRequest request;
    setRequestTarget(request, parsed.head.target);
    EXPECT_EQ(request.rawPath, "/a%2Fb/c");
    EXPECT_EQ(request.rawQuery, "x=%20&y");
    EXPECT_EQ(request.path, "/a/b/c");
    EXPECT_EQ(request.query.queryItemValue("x", QUrl::FullyDecoded), " ");
    EXPECT_TRUE(request.query.hasQueryItem("y"));
}

TEST(RequestHeadTest, ReadsConnectionAndUpgradeTokens)
{
    const struct {
        QByteArray head;
        bool keeps;
        bool upgrade;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true, false},
        {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n", true, true},
        {"POST / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", true, false},
        {"GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head.toStdString());
        const HeadParse parsed = parseRequestHead(c.head, 1024);
        ASSERT_EQ(parsed.status, Status::Complete);
        EXPECT_EQ(parsed.head.keepsConnection(), c.keeps);
        EXPECT_EQ(parsed.head.isWebSocketUpgrade(), c.upgrade);
    }
}

} // namespace
} // namespace qv::devcloud

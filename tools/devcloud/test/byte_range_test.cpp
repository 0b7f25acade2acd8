/*
 * Calls byteRangeResponse directly, with no server running, and checks the status, headers and
 * body it builds from a Range header. One table drives one loop, so a new case is one more row. An
 * end past the content is clipped, as "bytes=8-100" of ten bytes becomes 8-9, and a suffix counts
 * back from the end, as "bytes=-3" starts at 10 - 3 = 7.
 */
#include "tools/devcloud/byte_range.h"

#include <gtest/gtest.h>

namespace qv::devcloud {
namespace {

struct RangeCase {
    const char *range; // nullptr: no Range header
    QByteArray content;
    int status;
    const char *contentRange; // nullptr: no Content-Range header
    QByteArray body;
};

TEST(ByteRangeResponseTest, AnswersWholePartialOrUnsatisfiable)
{
    // Each digit equals its own offset, so an expected body such as "789" shows at once that bytes
    // 7 to 9 were cut.
    const QByteArray digits = "0123456789";
    const RangeCase cases[] = {
        {nullptr, digits, 200, nullptr, digits},
        {"bytes=0-3", digits, 206, "bytes 0-3/10", "0123"},
        {"bytes=4-", digits, 206, "bytes 4-9/10", "456789"},
        {"bytes=9-9", digits, 206, "bytes 9-9/10", "9"},
        {"bytes=8-100", digits, 206, "bytes 8-9/10", "89"},
        {"bytes=0-99999999999999999999999", digits, 206, "bytes 0-9/10", digits},
        {"bytes=-3", digits, 206, "bytes 7-9/10", "789"},
        {"bytes=-20", digits, 206, "bytes 0-9/10", digits},
        {"BYTES = 2-3", digits, 200, nullptr, digits},
        {"Bytes=2-3", digits, 206, "bytes 2-3/10", "23"},
        {"bytes=10-", digits, 416, "bytes */10", {}},
        {"bytes=99999999999999999999999-", digits, 416, "bytes */10", {}},
        {"bytes=-0", digits, 416, "bytes */10", {}},
        {"bytes=0-", {}, 416, "bytes */0", {}},
        {"bytes=-1", {}, 416, "bytes */0", {}},
        // Malformed, foreign or multiple ranges are ignored: the whole body is served.
        {"bytes=5-2", digits, 200, nullptr, digits},
        {"bytes=abc", digits, 200, nullptr, digits},
        {"bytes=1-x", digits, 200, nullptr, digits},
        {"bytes=-", digits, 200, nullptr, digits},
        {"bytes=+1-2", digits, 200, nullptr, digits},
        {"items=0-3", digits, 200, nullptr, digits},
        {"bytes=0-1,4-5", digits, 200, nullptr, digits},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range ? c.range : "(no Range header)");
        HttpRequest request;
        if (c.range) {
            request.headers.append({QByteArray("range"), QByteArray(c.range)});
        }
        const HttpResponse response = byteRangeResponse(request, c.content, "application/zip");
        EXPECT_EQ(response.status, c.status);
        // A null contentRange makes a null QByteArray, which compares equal to an empty one, so
        // those rows pass when the header is absent.
        EXPECT_EQ(response.header("Content-Range"), QByteArray(c.contentRange));
        EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
        // A 416's body and content type are left open, so the empty body in those rows is not
        // compared.
        if (c.status != 416) {
            EXPECT_EQ(response.body, c.body);
            EXPECT_EQ(response.header("Content-Type"), "application/zip");
        }
    }
}

} // namespace
} // namespace qv::devcloud

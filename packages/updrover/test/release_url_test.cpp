#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/src/core/release_url.h"
#include "packages/updrover/test/update_failure.h"

#include <gtest/gtest.h>

namespace qv::updrover {
namespace {

TEST(ReleaseUrl, ReadsEachUrlInItsNormalisedForm)
{
    const struct {
        const char *text;
        const char *normalised;
    } cases[] = {
        {"HTTPS://Feed.Example.COM/a", "https://feed.example.com/a"},
        {"https://feed.test:443/a", "https://feed.test/a"},
        {"http://feed.test:80/a", "http://feed.test/a"},
        {"http://feed.test:443/a", "http://feed.test:443/a"},
        {"https://feed.test:8443/a", "https://feed.test:8443/a"},
        // Dot segments go the way reference resolution removes them.
        {"https://feed.test/a/./b/../c", "https://feed.test/a/c"},
        {"https://feed.test/a/b/..", "https://feed.test/a/"},
        {"https://feed.test/a/b/.", "https://feed.test/a/b/"},
        {"https://feed.test/../a", "https://feed.test/a"},
        {"https://feed.test/a/%2e%2e/b", "https://feed.test/b"},
        {"file:///srv/feed/./1.5.0/../Quorvane.zip", "file:///srv/feed/Quorvane.zip"},
        // Escapes of unreserved characters are undone, the others written in capitals.
        {"https://feed.test/%7euser/a%2fb?q=%41", "https://feed.test/~user/a%2Fb?q=A"},
        {"https://feed.test/a#frag", "https://feed.test/a#frag"},
        // A reference without scheme is kept as written, dot segments included.
        {"../1.5.0/release.json", "../1.5.0/release.json"},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(releaseUrlText(parseReleaseUrl(QString::fromUtf8(c.text))), c.normalised) << c.text;
    }
    EXPECT_EQ(test::updateFailure([] { parseReleaseUrl(QStringLiteral("https://feed.test/a b")); }),
              "format: Invalid URL: https://feed.test/a b");
    EXPECT_EQ(test::updateFailure([] { parseReleaseUrl(QStringLiteral("https://feed.test/%zz")); }),
              "format: Invalid URL: https://feed.test/%zz");
}

} // namespace
} // namespace qv::updrover

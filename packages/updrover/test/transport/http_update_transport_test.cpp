#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/src/io/file_update_transport.h"
#include "packages/updrover/src/io/http_update_transport.h"
#include "packages/updrover/test/transport/feed_fixture.h"

#include <vector>

namespace qv::updrover {
namespace {

using namespace std::chrono_literals;
using test::Answer;

std::string describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const UpdateDownloadSizeLimitException &limit) {
        return "size limit " + std::to_string(limit.receivedBytes()) + ": " + limit.message().toStdString();
    } catch (const UpdateError &update) {
        return update.message().toStdString();
    } catch (const std::exception &other) {
        return std::string("other: ") + other.what();
    }
}

class HttpUpdateTransportTest : public test::FeedFixture {
protected:
    HttpUpdateTransport transport{network, clock, UpdateRetryPolicy{}, HttpUpdateTransport::defaultInactivityTimeout,
                                  [this](std::chrono::milliseconds pause) {
                                      pauses.push_back(pause);
                                      return pauseOnFakeClock(pause);
                                  }};
    std::vector<std::chrono::milliseconds> pauses;

    // Each stall of `stalls` is passed by moving the fake clock on by the time-out.
    std::string download(const QUrl &url, const QString &destination, std::int64_t maximumBytes, int stalls = 0)
    {
        progress.clear();
        auto task = transport.downloadBounded(url, destination, maximumBytes,
                                              [this](std::int64_t received, std::optional<std::int64_t> total) {
                                                  progress.push_back({received, total.value_or(-1)});
                                              });
        return outcome(std::move(task), describe, QStringLiteral("app.zip"), stalls,
                       [this] { clock.advance(transport.inactivityTimeout()); });
    }

    std::string urlText(const QString &name) const { return feed.url(name).toString().toStdString(); }

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const QByteArray artifact = bytesOf(200);
};

struct RetryCase {
    const char *name;
    QList<Answer> answers;
    std::string expected; // "ok" or the failure with {url} for the feed address
    std::vector<std::chrono::milliseconds> pauses;
    int requests;
};

TEST_F(HttpUpdateTransportTest, RetriesTransientFailuresTwiceWithGrowingPauses)
{
    const RetryCase cases[] = {
        {"503, 503, 200", {Answer::withStatus(503, "busy"), Answer::withStatus(503, "busy")}, "ok", {500ms, 1000ms}, 3},
        {"503 three times",
         {Answer::withStatus(503), Answer::withStatus(503), Answer::withStatus(503)},
         "Failed to download {url}: HTTP 503",
         {500ms, 1000ms},
         3},
        {"429, 500, 200", {Answer::withStatus(429), Answer::withStatus(500)}, "ok", {500ms, 1000ms}, 3},
        {"408, 502, 504", {Answer::withStatus(408), Answer::withStatus(502), Answer::withStatus(504)},
         "Failed to download {url}: HTTP 504", {500ms, 1000ms}, 3},
        {"404 is final", {Answer::withStatus(404, "gone")}, "Failed to download {url}: HTTP 404", {}, 1},
        {"501 is final", {Answer::withStatus(501)}, "Failed to download {url}: HTTP 501", {}, 1},
        {"dropped in the body, then whole", {Answer::cut(50)}, "ok", {500ms}, 2},
        {"dropped in the body three times",
         {Answer::cut(50), Answer::cut(50), Answer::cut(50)},
         "Failed to download {url}: Connection closed",
         {500ms, 1000ms},
         3},
    };
    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.name);
        feed.clearRequests();
        pauses.clear();
        feed.setFile("app.zip", artifact);
        feed.script("app.zip", c.answers);
        const QString destination = path("retry/app.zip");
        QFile::remove(destination);

        std::string expected = c.expected;
        if (const auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, urlText("app.zip"));
        }
        const std::string result = download(feed.url("app.zip"), destination, 1000);
        if (c.expected.find("Connection closed") != std::string::npos) {
            EXPECT_EQ(result.rfind("Failed to download " + urlText("app.zip") + ": ", 0), 0u) << result;
        } else {
            EXPECT_EQ(result, expected);
        }
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(feed.requests("app.zip").size(), c.requests);
        const auto times = requestTimes("app.zip");
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_EQ(times[i] - times[i - 1], c.pauses[i - 1]) << "the pause before request " << i + 1;
        }
        EXPECT_EQ(read(destination), c.expected == "ok" ? artifact : QByteArray("<absent>"));
        EXPECT_FALSE(exists(destination + ".part"));
    }
}

struct ResumeCase {
    const char *name;
    Answer answer;
    std::string expected;
    QByteArray file; // the destination afterwards
};

TEST_F(HttpUpdateTransportTest, ResumesALeftoverPartFileOnlyFromTheRangeItAskedFor)
{
    Answer wrongStart;
    wrongStart.contentRange = "bytes 0-99/200";
    Answer missing;
    missing.contentRange = "";
    Answer beyondTotal;
    beyondTotal.contentRange = "bytes 100-199/150";
    Answer garbled;
    garbled.contentRange = "bytes 100-199/*";
    Answer longer;
    longer.trailingBytes = "EXTRA";
    Answer whole;
    whole.ignoreRange = true;
    Answer spaced;
    spaced.contentRange = "  bytes   100-199/200 ";

    const ResumeCase cases[] = {
        {"206 from 100 to 199 of 200", Answer::serve(), "ok", artifact},
        {"206 with extra white space", spaced, "ok", artifact},
        {"206 starting at 0", wrongStart, "Invalid Content-Range for {url}: bytes 0-99/200", "<absent>"},
        {"206 without Content-Range", missing, "Invalid Content-Range for {url}: <missing>", "<absent>"},
        {"206 ending beyond its total", beyondTotal, "Invalid Content-Range for {url}: bytes 100-199/150", "<absent>"},
        {"206 with an unknown total", garbled, "Invalid Content-Range for {url}: bytes 100-199/*", "<absent>"},
        {"206 longer than its range", longer, "Invalid Content-Range length for {url}: bytes 100-199/200",
         "<absent>"},
        {"200 restarts from byte 0", whole, "ok", artifact},
        {"204 to a range", Answer::withStatus(204), "Failed to resume {url}: HTTP 204", "<absent>"},
        {"416 to a range", Answer::withStatus(416), "Failed to download {url}: HTTP 416", "<absent>"},
    };
    for (const ResumeCase &c : cases) {
        SCOPED_TRACE(c.name);
        feed.clearRequests();
        feed.setFile("app.zip", artifact);
        feed.script("app.zip", {c.answer});
        const QString destination = path("resume/app.zip");
        QFile::remove(destination);
        // A leftover of an earlier run, with a byte the server never sent: only a real
        // resume keeps it.
        QByteArray leftover = artifact.first(100);
        write(destination + ".part", leftover);

        std::string expected = c.expected;
        if (const auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, urlText("app.zip"));
        }
        EXPECT_EQ(download(feed.url("app.zip"), destination, 1000), expected);
        EXPECT_EQ(ranges("app.zip").value(0), "bytes=100-");
        EXPECT_EQ(read(destination), c.file);
        EXPECT_FALSE(exists(destination + ".part"));
    }
}

TEST_F(HttpUpdateTransportTest, AResumedDownloadCountsProgressFromItsOffset)
{
    feed.setFile("app.zip", artifact);
    const QString destination = path("app.zip");
    write(destination + ".part", artifact.first(150));
    ASSERT_EQ(download(feed.url("app.zip"), destination, 200), "ok");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>(200, 200)));
    EXPECT_GT(progress.front().first, 150);
}

struct BoundCase {
    const char *name;
    QByteArray file;
    Answer answer;
    std::int64_t bound;
    std::string expected;
};

TEST_F(HttpUpdateTransportTest, NeverWritesMoreThanTheBound)
{
    Answer unannounced;
    unannounced.unannouncedLength = true;
    const QByteArray big = bytesOf(3 << 20);
    const BoundCase cases[] = {
        {"bound 0, empty body", {}, Answer::serve(), 0, "ok"},
        {"bound 0, one byte", "x", Answer::serve(), 0,
         "size limit 1: Update download from {url} exceeds the 0-byte limit (1 bytes)."},
        {"bound above the file", artifact, Answer::serve(), 201, "ok"},
        {"bound exactly the file", artifact, Answer::serve(), 200, "ok"},
        {"Content-Length above the bound", artifact, Answer::serve(), 199,
         "size limit 200: Update download from {url} exceeds the 199-byte limit (200 bytes)."},
        {"unannounced length above the bound", big, unannounced, 1 << 20, "size limit counted"},
    };
    for (const BoundCase &c : cases) {
        SCOPED_TRACE(c.name);
        feed.setFile("app.zip", c.file);
        feed.script("app.zip", {c.answer});
        const QString destination = path("bound/app.zip");
        // An older download in the destination's place goes when the bound is broken.
        write(destination, "older");

        std::string expected = c.expected;
        if (const auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, urlText("app.zip"));
        }
        const std::string result = download(feed.url("app.zip"), destination, c.bound);
        if (expected == "size limit counted") {
            EXPECT_EQ(result.rfind("size limit ", 0), 0u) << result;
            for (const auto &[received, total] : progress) {
                EXPECT_LE(received, c.bound);
                EXPECT_EQ(total, -1);
            }
        } else {
            EXPECT_EQ(result, expected);
        }
        if (expected == "ok") {
            EXPECT_EQ(read(destination), c.file);
        } else {
            EXPECT_FALSE(exists(destination));
        }
        if (std::string(c.name) == "Content-Length above the bound") {
            EXPECT_TRUE(progress.empty()) << "nothing may be written";
        }
        EXPECT_FALSE(exists(destination + ".part"));
    }

    // A leftover already beyond the bound is refused before anything is asked.
    feed.clearRequests();
    const QString destination = path("bound/left.zip");
    write(destination + ".part", artifact);
    EXPECT_EQ(download(feed.url("app.zip"), destination, 150),
              "size limit 200: Update download from " + urlText("app.zip") + " exceeds the 150-byte limit (200 bytes).");
    EXPECT_TRUE(feed.requests().isEmpty());
    EXPECT_FALSE(exists(destination + ".part"));

    EXPECT_EQ(download(feed.url("app.zip"), destination, -1), "must not be negative");
}

struct RedirectCase {
    const char *name;
    bool secure; // the download starts at the https address
    QList<Answer> answers;
    std::string expected; // {url}: the address the download started at
    int requests;
};

TEST_F(HttpUpdateTransportTest, FollowsRedirectsUpToFiveAndNeverDownToHttp)
{
    const QByteArray absolute = feed.url("moved.zip").toEncoded();
    const QByteArray secureAbsolute = secureUrl("moved.zip").toEncoded();
    const QList<Answer> five(5, Answer::redirect(302, "/releases/app.zip"));
    const QList<Answer> six(6, Answer::redirect(302, "/releases/app.zip"));
    const RedirectCase cases[] = {
        {"301 absolute", false, {Answer::redirect(301, absolute)}, "ok", 2},
        {"302 relative", false, {Answer::redirect(302, "moved.zip")}, "ok", 2},
        {"303 root-relative", false, {Answer::redirect(303, "/releases/moved.zip")}, "ok", 2},
        {"307", false, {Answer::redirect(307, absolute)}, "ok", 2},
        {"308", false, {Answer::redirect(308, absolute)}, "ok", 2},
        {"five in a row", false, five, "ok", 6},
        {"six in a row", false, six, "Update redirect limit exceeded for {url}.", 6},
        {"301 without Location", false, {Answer::redirectWithoutLocation(301)},
         "Redirect from {url} is missing Location.", 1},
        {"302 to a local file", false, {Answer::redirect(302, "file:///etc/hostname")},
         "Redirect from {url} leads to an unsupported URL scheme.", 1},
        {"https to https", true, {Answer::redirect(302, secureAbsolute)}, "ok", 2},
        {"https relative", true, {Answer::redirect(302, "moved.zip")}, "ok", 2},
        {"https to http", true, {Answer::redirect(302, absolute)}, "HTTPS redirect downgrade is forbidden: {url}", 1},
    };
    for (const RedirectCase &c : cases) {
        SCOPED_TRACE(c.name);
        feed.clearScripts();
        feed.clearRequests();
        pauses.clear();
        feed.setFile("app.zip", artifact);
        feed.setFile("moved.zip", artifact);
        feed.script("app.zip", c.answers);
        const QString destination = path("redirect/app.zip");
        QFile::remove(destination);
        const QUrl start = c.secure ? secureUrl("app.zip") : feed.url("app.zip");

        std::string expected = c.expected;
        if (const auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, start.toString().toStdString());
        }
        EXPECT_EQ(download(start, destination, 1000), expected);
        EXPECT_EQ(feed.requests().size(), c.requests);
        EXPECT_TRUE(pauses.empty()) << "a redirect is no failure, and a refused one is final";
        EXPECT_EQ(read(destination), expected == "ok" ? artifact : QByteArray("<absent>"));
    }
}

TEST_F(HttpUpdateTransportTest, ARedirectedResumeAsksTheNewAddressForTheSameRange)
{
    feed.setFile("app.zip", artifact);
    feed.setFile("moved.zip", artifact);
    feed.script("app.zip", {Answer::redirect(307, "moved.zip")});
    const QString destination = path("app.zip");
    write(destination + ".part", artifact.first(120));
    EXPECT_EQ(download(feed.url("app.zip"), destination, 1000), "ok");
    EXPECT_EQ(ranges("moved.zip"), QStringList{"bytes=120-"});
    EXPECT_EQ(read(destination), artifact);
}

TEST_F(HttpUpdateTransportTest, AStalledServerTimesOutAndIsTriedAgain)
{
    const auto timeout = HttpUpdateTransport::defaultInactivityTimeout;
    Answer silent;
    silent.delay = std::chrono::duration_cast<std::chrono::milliseconds>(10 * timeout);
    const struct {
        const char *name;
        QList<Answer> answers;
        std::string expected;
    } cases[] = {
        {"stalls in the body, then whole", {Answer::stalled(50, 10min)}, "ok"},
        {"no head at all, then whole", {silent}, "ok"},
        {"stalls three times",
         {Answer::stalled(50, 10min), Answer::stalled(50, 10min), Answer::stalled(50, 10min)},
         "Timed out downloading {url}: nothing arrived for 60 seconds."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        feed.clearRequests();
        pauses.clear();
        feed.setFile("app.zip", artifact);
        feed.script("app.zip", c.answers);
        const QString destination = path("stall/app.zip");
        QFile::remove(destination);

        std::string expected = c.expected;
        if (const auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, urlText("app.zip"));
        }
        EXPECT_EQ(download(feed.url("app.zip"), destination, 1000, int(c.answers.size())), expected);
        EXPECT_EQ(feed.requests("app.zip").size(), c.answers.size() + (expected == "ok" ? 1 : 0));
        // Each stall ended at its time-out, then came the pause before the next attempt.
        const auto times = requestTimes("app.zip");
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_EQ(times[i] - times[i - 1], timeout + pauses[i - 1]);
        }
        EXPECT_EQ(read(destination), expected == "ok" ? artifact : QByteArray("<absent>"));
    }
}

TEST_F(HttpUpdateTransportTest, AServerThatDripsABytePerTimeOutEndsAtTheDownloadsDeadline)
{
    // One byte just inside the time-out, for ever: only the deadline ends it.
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(transport.inactivityTimeout()) - 1s;
    feed.setFile("app.zip", artifact);
    feed.script("app.zip", {Answer::dripping(interval)});
    const QString destination = path("drip/app.zip");
    const auto deadline = transport.retryPolicy().downloadDeadline(1000);

    progress.clear();
    auto task = transport.downloadBounded(feed.url("app.zip"), destination, 1000,
                                          [this](std::int64_t received, std::optional<std::int64_t> total) {
                                              progress.push_back({received, total.value_or(-1)});
                                          });
    const auto [failure, elapsed] = outcomeOfDrip(std::move(task), QStringLiteral("app.zip"), interval, deadline,
                                                  [this] { return progress.size(); }, describe);
    EXPECT_GE(elapsed, deadline);
    EXPECT_EQ(failure, "Timed out downloading " + urlText("app.zip") + ": not complete after "
                           + std::to_string(deadline.count()) + " seconds.");
    EXPECT_EQ(feed.requests("app.zip").size(), 1u);
    EXPECT_GT(progress.size(), 2u);
    EXPECT_LT(progress.back().first, artifact.size());
    EXPECT_FALSE(exists(destination));
    EXPECT_FALSE(exists(destination + ".part"));
}

TEST_F(HttpUpdateTransportTest, RefusesOtherSchemes)
{
    EXPECT_EQ(download(QUrl("ftp://example.com/app.zip"), path("x"), 10), "HTTP transport cannot fetch ftp.");
    EXPECT_EQ(download(QUrl("file:///etc/hostname"), path("x"), 10), "HTTP transport cannot fetch file.");
}

class FileUpdateTransportTest : public test::FeedFixture {
protected:
    std::string download(const QUrl &url, const QString &destination, std::int64_t maximumBytes)
    {
        FileUpdateTransport transport(clock);
        return outcome(transport.downloadBounded(url, destination, maximumBytes), describe);
    }
};

TEST_F(FileUpdateTransportTest, CopiesLocalFilesUnderTheBound)
{
    const QByteArray content = bytesOf(FileUpdateTransport::pieceBytes * 2 + 5);
    const QString source = path("source/app.zip");
    write(source, content);
    const QUrl url = QUrl::fromLocalFile(source);
    const std::string urlText = url.toString().toStdString();

    const struct {
        const char *name;
        QUrl url;
        std::int64_t bound;
        std::string expected;
    } cases[] = {
        {"within the bound", url, content.size(), "ok"},
        {"larger than the bound", url, content.size() - 1,
         "size limit " + std::to_string(content.size()) + ": Update download from " + urlText + " exceeds the "
             + std::to_string(content.size() - 1) + "-byte limit (" + std::to_string(content.size()) + " bytes)."},
        {"missing", QUrl::fromLocalFile(path("source/none.zip")), 10, "Update file not found"},
        {"not a file URL", QUrl("https://example.com/app.zip"), 10, "File transport cannot fetch https."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString destination = path("copy/app.zip");
        write(destination, "older");
        const std::string result = download(c.url, destination, c.bound);
        EXPECT_EQ(result, c.expected);
        if (c.expected == "ok") {
            EXPECT_EQ(read(destination), content);
        } else if (result.rfind("size limit", 0) == 0) {
            EXPECT_FALSE(exists(destination)) << "the destination is not created";
        }
        EXPECT_FALSE(exists(destination + ".part"));
    }
}

TEST_F(FileUpdateTransportTest, TheCompositeChoosesByScheme)
{
    CompositeUpdateTransport composite(network, clock);
    feed.setFile("app.zip", "over http");
    const QString source = path("local.zip");
    write(source, "from disk");

    EXPECT_EQ(outcome(composite.downloadBounded(feed.url("app.zip"), path("a"), 100), describe), "ok");
    EXPECT_EQ(read(path("a")), "over http");
    EXPECT_EQ(outcome(composite.downloadBounded(QUrl::fromLocalFile(source), path("b"), 100), describe), "ok");
    EXPECT_EQ(read(path("b")), "from disk");
    EXPECT_EQ(outcome(composite.downloadBounded(QUrl("ftp://example.com/x"), path("c"), 100), describe),
              "Unsupported update URL scheme: ftp");
    EXPECT_EQ(outcome(composite.downloadBounded(QUrl("HTTP://127.0.0.1:1/x"), path("d"), -5), describe),
              "must not be negative");
}

} // namespace
} // namespace qv::updrover

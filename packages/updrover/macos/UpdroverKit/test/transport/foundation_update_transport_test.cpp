#include "packages/updrover/macos/UpdroverKit/foundation_update_transport.h"
#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/test/transport/feed_fixture.h"

#include <vector>

namespace qv::updroverkit {
namespace {

using namespace std::chrono_literals;
using updrover::test::Answer;

std::string describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RuntimeError &runtime) {
        return runtime.errorDescription().toStdString();
    } catch (const HTTPFailure &failure) {
        return "HTTPFailure " + std::to_string(failure.statusCode());
    } catch (const RuntimeTransportError &failure) {
        return "transport error " + std::to_string(int(failure.code()));
    } catch (const RuntimeFileError &failure) {
        return "file error: " + std::string(failure.what());
    } catch (const std::exception &other) {
        return std::string("other: ") + other.what();
    }
}

constexpr std::int64_t kMetadataCap = 1024;
constexpr double kTimeoutSeconds = 30;

RuntimeConfiguration configuration()
{
    return RuntimeConfiguration({
        .appArchiveUrl = QUrl("https://releases.test/releases/app-archive.json"),
        .expectedPackageId = "ch.quorvane.desktop",
        .currentVersion = "1.4.0",
        .currentBuildNumber = 140,
        .currentUpdaterVersion = "3.2.12",
        .platform = "macos",
        .channel = "stable",
        .installationIdentity = "installation-1",
        .pinnedPublicKeysById = {{"release-2024", QByteArray(32, '\x01')}},
        .minimumOSResolver = [](const QString &, const QString &) { return true; },
        .requestHeadersProvider = [](const QUrl &) { return QMap<QString, QString>{{"X-Installation", "installation-1"}}; },
        .downloadTimeout = kTimeoutSeconds,
        .maximumMetadataBytes = kMetadataCap,
        .maximumArchiveEntries = 10000,
        .maximumUncompressedBytes = qint64(1) << 32,
        .maximumSingleEntryBytes = qint64(1) << 31,
    });
}

class FoundationUpdateTransportTest : public updrover::test::FeedFixture {
protected:
    void SetUp() override
    {
        FeedFixture::SetUp();
        feed.setFile("app-archive.json", index);
        feed.setFile("app.zip", artifact);
    }

    std::string fill(std::string text, const QUrl &url) const
    {
        if (const auto at = text.find("{url}"); at != std::string::npos) {
            text.replace(at, 5, url.toString().toStdString());
        }
        return text;
    }

    // "ok: <body>" or the failure.
    std::string metadata(const QUrl &url, int stalls = 0)
    {
        body.clear();
        auto task = [](FoundationUpdateTransport &t, QUrl u, RuntimeConfiguration c, QByteArray &out) -> QCoro::Task<void> {
            out = co_await t.downloadMetadata(std::move(u), std::move(c));
        }(transport, url, configuration(), body);
        const std::string result = outcome(std::move(task), describe, QStringLiteral("app-archive.json"), stalls,
                                           [this] { clock.advance(std::chrono::seconds(int(kTimeoutSeconds))); });
        return result == "ok" ? "ok: " + body.toStdString() : result;
    }

    std::string fetch(const QUrl &url, const QString &destination, std::int64_t length, const QString &sha256,
                      int stalls = 0)
    {
        progress.clear();
        // The update client gives the transport a directory it made for the download.
        QDir().mkpath(QFileInfo(destination).absolutePath());
        RuntimeArtifactDownload order(url, QUrl::fromLocalFile(destination), length, sha256);
        auto task = transport.downloadArtifact(order, configuration(),
                                               [this](std::int64_t count, std::optional<std::int64_t> total) {
                                                   progress.push_back({count, total.value_or(-1)});
                                               });
        return outcome(std::move(task), describe, QStringLiteral("app.zip"), stalls,
                       [this] { clock.advance(std::chrono::seconds(int(kTimeoutSeconds))); });
    }

    std::string fetch(const QString &destination, int stalls = 0)
    {
        return fetch(feed.url("app.zip"), destination, artifact.size(), digest, stalls);
    }

    void reset()
    {
        feed.clearScripts();
        feed.clearRequests();
        pauses.clear();
    }

    const QByteArray index = R"({"schemaVersion":3,"items":[]})";
    const QByteArray artifact = bytesOf(1000);
    const QString digest = updrover::shared::sha256DigestText(artifact);
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    QByteArray body;
    FoundationUpdateTransport transport{network, clock, [this](std::chrono::milliseconds pause) {
                                            pauses.push_back(pause);
                                            return pauseOnFakeClock(pause);
                                        }};
};

TEST_F(FoundationUpdateTransportTest, ChecksEveryStartURL)
{
    const QString localIndex = path("local/app-archive.json");
    write(localIndex, index);
    const QString bigIndex = path("local/big.json");
    write(bigIndex, QByteArray(kMetadataCap + 1, ' '));
    const struct {
        QUrl url;
        std::string expected;
    } cases[] = {
        {QUrl("ftp://releases.test/app-archive.json"), "downloadFailure: Unsupported update URL scheme."},
        {QUrl("releases.test/app-archive.json"), "downloadFailure: Unsupported update URL scheme."},
        {QUrl("https:///app-archive.json"), "downloadFailure: HTTP update URL must include a host."},
        {QUrl("HTTPS://releases.test/releases/app-archive.json"), "ok: " + index.toStdString()},
        {QUrl::fromLocalFile(localIndex), "ok: " + index.toStdString()},
        {QUrl::fromLocalFile(bigIndex), "downloadFailure: file URL exceeded its byte limit."},
        {QUrl::fromLocalFile(path("local/none.json")), "file error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toString().toStdString());
        const std::string result = metadata(c.url);
        if (c.expected == "file error") {
            EXPECT_EQ(result.rfind("file error: ", 0), 0u) << result;
        } else {
            EXPECT_EQ(result, c.expected);
        }
    }
    // Every request carries the configured header fields and asks for no compression.
    const auto journal = server.journal();
    ASSERT_FALSE(journal.isEmpty());
    EXPECT_EQ(devcloud::headerValue(journal.last().headers, "X-Installation"), "installation-1");
    EXPECT_EQ(devcloud::headerValue(journal.last().headers, "Accept-Encoding"), "identity");
}

struct RetryCase {
    const char *name;
    QList<Answer> answers;
    std::string expected; // {url}: the feed address
    int requests;
    int stalls = 0;
};

TEST_F(FoundationUpdateTransportTest, RetriesMetadataThreeTimesWithAFixedPause)
{
    const QByteArray exactlyCap(kMetadataCap, 'x');
    const QByteArray overCap(kMetadataCap + 1, 'x');
    const RetryCase cases[] = {
        {"503, 503, 200", {Answer::withStatus(503, "busy"), Answer::withStatus(503, "busy")}, "ok: {index}", 3},
        {"503 three times", QList<Answer>(3, Answer::withStatus(503)),
         "downloadFailure: Metadata download failed: HTTP status 503", 3},
        {"408, 429, 599", {Answer::withStatus(408), Answer::withStatus(429), Answer::withStatus(599)},
         "downloadFailure: Metadata download failed: HTTP status 599", 3},
        {"404 at once", {Answer::withStatus(404)}, "downloadFailure: Metadata download failed: HTTP status 404", 1},
        {"416 at once", {Answer::withStatus(416)}, "downloadFailure: Metadata download failed: HTTP status 416", 1},
        {"dropped in the body, then whole", {Answer::cut(5)}, "ok: {index}", 2},
        {"stalled, then whole", {Answer::stalled(5, 10min)}, "ok: {index}", 2, 1},
        {"stalled three times", QList<Answer>(3, Answer::stalled(5, 10min)),
         "downloadFailure: Metadata download failed: The request timed out.", 3, 3},
        {"one byte over the cap", {Answer::withStatus(200, overCap)},
         "downloadFailure: Metadata download failed: downloadFailure: Download exceeded its byte limit.", 1},
        {"exactly the cap", {Answer::withStatus(200, exactlyCap)}, "ok: " + exactlyCap.toStdString(), 1},
        {"204 without body", {Answer::withStatus(204)}, "ok: ", 1},
    };
    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        feed.script("app-archive.json", c.answers);
        std::string expected = c.expected;
        if (const auto at = expected.find("{index}"); at != std::string::npos) {
            expected.replace(at, 7, index.toStdString());
        }
        EXPECT_EQ(metadata(feed.url("app-archive.json"), c.stalls), expected);
        EXPECT_EQ(feed.requests("app-archive.json").size(), c.requests);
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.requests - 1, 100ms));
        const auto times = requestTimes("app-archive.json");
        for (std::size_t i = 1; i < times.size(); ++i) {
            const Clock::Duration stalled = c.stalls > 0 ? std::chrono::seconds(int(kTimeoutSeconds)) : 0s;
            EXPECT_EQ(times[i] - times[i - 1], stalled + 100ms) << "the pause before request " << i + 1;
        }
    }
}

struct RedirectCase {
    const char *name;
    bool secure;
    QList<Answer> answers;
    std::string expectedMetadata;
    std::string expectedArtifact;
};

TEST_F(FoundationUpdateTransportTest, FollowsRedirectsItself)
{
    const auto to = [&](const QString &name) { return feed.url(name).toEncoded(); };
    const RedirectCase cases[] = {
        {"relative", false, {Answer::redirect(302, "moved")}, "ok", "ok"},
        {"absolute 301", false, {Answer::redirect(301, to("moved"))}, "ok", "ok"},
        {"303", false, {Answer::redirect(303, to("moved"))}, "ok", "ok"},
        {"307", false, {Answer::redirect(307, "/releases/moved")}, "ok", "ok"},
        {"308", false, {Answer::redirect(308, to("moved"))}, "ok", "ok"},
        {"http to https", false, {Answer::redirect(302, secureUrl("moved").toEncoded())}, "ok", "ok"},
        {"https to https", true, {Answer::redirect(302, secureUrl("moved").toEncoded())}, "ok", "ok"},
        {"https relative", true, {Answer::redirect(302, "moved")}, "ok", "ok"},
        {"five in a row", false, QList<Answer>(5, Answer::redirect(302, "{self}")), "ok", "ok"},
        {"six in a row", false, QList<Answer>(6, Answer::redirect(302, "{self}")),
         "downloadFailure: Metadata download failed: downloadFailure: Update redirect limit exceeded.",
         "downloadFailure: Update redirect limit exceeded."},
        {"https to http", true, {Answer::redirect(302, to("moved"))},
         "downloadFailure: Metadata download failed: downloadFailure: HTTPS redirect downgrade is forbidden.",
         "downloadFailure: HTTPS redirect downgrade is forbidden."},
        {"301 without Location", false, {Answer::redirectWithoutLocation(301)},
         "downloadFailure: Metadata download failed: downloadFailure: Redirect is missing Location.",
         "downloadFailure: Redirect is missing Location."},
        {"to a local file", false, {Answer::redirect(302, "file:///etc/hostname")},
         "downloadFailure: Metadata download failed: downloadFailure: Unsupported update URL scheme.",
         "downloadFailure: Unsupported update URL scheme."},
        {"to another scheme", false, {Answer::redirect(302, "ftp://releases.test/x")},
         "downloadFailure: Metadata download failed: downloadFailure: Unsupported update URL scheme.",
         "downloadFailure: Unsupported update URL scheme."},
    };
    for (const RedirectCase &c : cases) {
        for (const QString &name : {QStringLiteral("app-archive.json"), QStringLiteral("app.zip")}) {
            const bool isMetadata = name == u"app-archive.json";
            SCOPED_TRACE(std::string(c.name) + " " + name.toStdString());
            reset();
            const QByteArray content = isMetadata ? index : artifact;
            feed.setFile("moved", content);
            QList<Answer> answers = c.answers;
            for (Answer &answer : answers) {
                if (answer.location == "{self}") {
                    answer.location = to(name);
                }
            }
            feed.script(name, answers);
            const QUrl start = c.secure ? secureUrl(name) : feed.url(name);
            const QString destination = path("redirect/app.zip");
            QFile::remove(destination);

            const std::string result =
                isMetadata ? metadata(start) : fetch(start, destination, artifact.size(), digest);
            const std::string expected = isMetadata ? c.expectedMetadata : c.expectedArtifact;
            EXPECT_EQ(result, expected == "ok" && isMetadata ? "ok: " + index.toStdString() : expected);
            EXPECT_TRUE(pauses.empty()) << "refused redirects are final";
            if (!isMetadata) {
                EXPECT_EQ(read(destination), expected == "ok" ? artifact : QByteArray("<absent>"));
                EXPECT_FALSE(exists(destination + ".part"));
            }
        }
    }
}

TEST_F(FoundationUpdateTransportTest, ARedirectGivesTheNewAddressThreeAttemptsOfItsOwn)
{
    feed.setFile("moved", index);
    feed.script("app-archive.json", {Answer::withStatus(503), Answer::withStatus(503), Answer::redirect(302, "moved")});
    feed.script("moved", {Answer::withStatus(503), Answer::withStatus(503)});
    EXPECT_EQ(metadata(feed.url("app-archive.json")), "ok: " + index.toStdString());
    EXPECT_EQ(feed.requests("app-archive.json").size(), 3);
    EXPECT_EQ(feed.requests("moved").size(), 3);
    EXPECT_EQ(pauses.size(), 4u);
}

TEST_F(FoundationUpdateTransportTest, RefusesIntegrityExpectationsItCannotCheck)
{
    const struct {
        std::int64_t length;
        QString sha256;
    } cases[] = {
        {-1, digest},
        {1000, digest.toUpper()},
        {1000, digest.left(63)},
        {1000, digest + u'0'},
        {1000, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sha256.toStdString() + " " + std::to_string(c.length));
        const QString destination = path("invalid/app.zip");
        EXPECT_EQ(fetch(feed.url("app.zip"), destination, c.length, c.sha256),
                  "Artifact integrity expectations are invalid.");
        EXPECT_TRUE(QDir(path("invalid")).isEmpty()) << "no file is created";
    }
    EXPECT_TRUE(feed.requests().isEmpty());
}

struct ResumeCase {
    const char *name;
    qsizetype leftover; // bytes of the artifact already in the part file; -1 for 1001 wrong bytes
    QList<Answer> answers;
    std::string expected;
    QStringList ranges; // as asked, request by request
};

TEST_F(FoundationUpdateTransportTest, ResumesThePartFileFromItsSize)
{
    Answer fromZero;
    fromZero.contentRange = "bytes 0-599/1000";
    Answer missingRange;
    missingRange.contentRange = "";
    Answer whole;
    whole.ignoreRange = true;
    const ResumeCase cases[] = {
        {"206 from 400 to 999 of 1000", 400, {}, "ok", {"bytes=400-"}},
        {"206 starting at 0", 400, {fromZero}, "downloadFailure: Content-Range does not match .part file.",
         {"bytes=400-"}},
        {"206 without Content-Range", 400, {missingRange},
         "downloadFailure: Content-Range does not match .part file.", {"bytes=400-"}},
        {"part longer than the artifact", -1, {}, "ok", {""}},
        {"part already complete", 1000, {}, "HTTPFailure 416", {"bytes=1000-"}},
        {"200 that fits the missing count", 400, {Answer::withStatus(200, QByteArray(500, 'z'))}, "ok",
         {"bytes=400-", ""}},
        {"200 longer than the missing count", 400, {whole}, "downloadFailure: Download exceeded its byte limit.",
         {"bytes=400-"}},
        {"dropped in the body, resumed", 0, {Answer::cut(300)}, "ok", {"", "bytes=300-"}},
        {"stalled in the body, resumed", 0, {Answer::stalled(300, 10min)}, "ok", {"", "bytes=300-"}},
        {"503 with a body, then resumed", 400, {Answer::withStatus(503, QByteArray(700, '!'))}, "ok",
         {"bytes=400-", "bytes=400-"}},
        {"503 with a body before any byte", 0, {Answer::withStatus(503, QByteArray(300, '!'))}, "ok", {"", ""}},
        {"404 at once", 400, {Answer::withStatus(404, "gone")}, "HTTPFailure 404", {"bytes=400-"}},
    };
    for (const ResumeCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        feed.script("app.zip", c.answers);
        const QString destination = path("resume/app.zip");
        QFile::remove(destination);
        QFile::remove(destination + ".part");
        if (c.leftover > 0) {
            write(destination + ".part", artifact.first(c.leftover));
        } else if (c.leftover < 0) {
            write(destination + ".part", QByteArray(artifact.size() + 1, '?'));
        }
        const int stalls = std::string(c.name).find("stalled") != std::string::npos ? 1 : 0;

        EXPECT_EQ(fetch(destination, stalls), c.expected);
        EXPECT_EQ(ranges("app.zip"), c.ranges);
        EXPECT_EQ(read(destination), c.expected == "ok" ? artifact : QByteArray("<absent>"));
        EXPECT_FALSE(exists(destination + ".part"));
    }
}

TEST_F(FoundationUpdateTransportTest, ProvesTheArtifactBeforeItTakesTheDestinationsPlace)
{
    const QByteArray wrong = bytesOf(1000, 'b');
    const QByteArray shorter = artifact.first(999);
    const struct {
        const char *name;
        QByteArray served;
        std::string expected;
    } cases[] = {
        {"right bytes", artifact, "ok"},
        {"other bytes of the same length", wrong, "artifactIntegrityFailure: Artifact SHA-256 verification failed."},
        {"one byte short", shorter, "artifactIntegrityFailure: Artifact length verification failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        feed.setFile("app.zip", c.served);
        const QString destination = path("verify/app.zip");
        write(destination, "the previous artifact");
        EXPECT_EQ(fetch(destination), c.expected);
        EXPECT_EQ(read(destination), c.expected == "ok" ? artifact : QByteArray("the previous artifact"));
        EXPECT_FALSE(exists(destination + ".part"));
    }

    // A local file is proven the same way.
    const QString source = path("local/app.zip");
    write(source, artifact);
    EXPECT_EQ(fetch(QUrl::fromLocalFile(source), path("verify/local.zip"), artifact.size(), digest), "ok");
    EXPECT_EQ(read(path("verify/local.zip")), artifact);
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1000, 1000}}));
    EXPECT_EQ(fetch(QUrl::fromLocalFile(source), path("verify/local.zip"), 999, digest),
              "downloadFailure: file URL exceeded its byte limit.");
}

TEST_F(FoundationUpdateTransportTest, AServerThatDripsABytePerTimeOutEndsAtTheDownloadsDeadline)
{
    // One byte just inside the time-out, for ever: only the deadline ends it, and no
    // other attempt follows it.
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(int(kTimeoutSeconds))) - 1s;
    feed.script("app.zip", {Answer::dripping(interval)});
    const QString destination = path("drip/app.zip");
    QDir().mkpath(QFileInfo(destination).absolutePath());
    const auto deadline = transport.deadlinePolicy().allowedFor(artifact.size());
    ASSERT_LT(deadline / interval, artifact.size()) << "the artifact would arrive before the deadline";

    progress.clear();
    RuntimeArtifactDownload order(feed.url("app.zip"), QUrl::fromLocalFile(destination), artifact.size(), digest);
    auto task = transport.downloadArtifact(order, configuration(), [this](std::int64_t count, std::optional<std::int64_t> total) {
        progress.push_back({count, total.value_or(-1)});
    });
    const auto [failure, elapsed] = outcomeOfDrip(std::move(task), QStringLiteral("app.zip"), interval, deadline,
                                                  [this] { return progress.size(); }, describe);
    EXPECT_EQ(failure, "transport error " + std::to_string(int(RuntimeTransportError::Code::timedOut)));
    EXPECT_GE(elapsed, deadline);
    EXPECT_EQ(feed.requests("app.zip").size(), 1u);
    EXPECT_GT(progress.size(), 2u);
    EXPECT_LT(progress.back().first, artifact.size());
    EXPECT_FALSE(QFile::exists(destination));
    EXPECT_FALSE(QFile::exists(destination + ".part"));
}

TEST_F(FoundationUpdateTransportTest, ProgressOfAResumedDownloadStartsAtTheOffset)
{
    const QString destination = path("progress/app.zip");
    write(destination + ".part", artifact.first(400));
    ASSERT_EQ(fetch(destination), "ok");
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.front().first, 400);
    EXPECT_EQ(progress.front().second, 1000);
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>(1000, 1000)));
}

TEST(SafeArtifactFileName, NeverLeavesItsDirectory)
{
    const struct {
        const char *url;
        std::optional<QString> name;
    } cases[] = {
        {"https://releases.test/1.2.0/Quorvane.zip", QString("Quorvane.zip")},
        {"https://releases.test/1.2.0/Quorvane%201.2.zip", QString("Quorvane 1.2.zip")},
        {"https://releases.test/1.2.0/Quorvane.zip?token=1#x", QString("Quorvane.zip")},
        {"https://releases.test/1.2.0/", std::nullopt},
        {"https://releases.test", std::nullopt},
        {"https://releases.test/1.2.0/.", std::nullopt},
        {"https://releases.test/1.2.0/%2E%2E", std::nullopt},
        {"https://releases.test/1.2.0/..%2F..%2Fevil.zip", std::nullopt},
        {"https://releases.test/1.2.0/a%2Fb.zip", std::nullopt},
        {"https://releases.test/1.2.0/a%5Cb.zip", std::nullopt},
        {"https://releases.test/1.2.0/a%00.zip", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(safeArtifactFileName(QUrl(QString::fromLatin1(c.url))), c.name);
    }
}

} // namespace
} // namespace qv::updroverkit

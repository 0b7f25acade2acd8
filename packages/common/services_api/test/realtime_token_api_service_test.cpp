#include "packages/cloud_client/api/api_exception.h"
#include "packages/common/services_api/realtime_token_api_service.h"
#include "packages/common/services_api/test/loopback_rest_caller.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"
#include "tools/devcloud/speech_stand_in.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace qv {
namespace {

using namespace std::chrono_literals;
using devcloud::DevCloudServer;
using devcloud::HttpResponse;

class RealtimeTokenApiServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString(); }

    // The token request answers with `response` once.
    void answerOnce(HttpResponse response)
    {
        server.injectFault("POST", standIns.speech.tokenRoute(), {.response = std::move(response)});
    }

    // Shared: a request in flight holds the clock.
    std::shared_ptr<FakeClock> sharedClock = std::make_shared<FakeClock>();
    FakeClock &clock = *sharedClock;
    DevCloudServer server{clock};
    devcloud::DictationStandIns standIns{server};
    std::shared_ptr<test::LoopbackRestCaller> caller = 
        std::make_shared<test::LoopbackRestCaller>(
            [this] { return server.url(devcloud::deploymentRestBasePath()); });
    RealtimeTokenApiService service{caller, sharedClock};
};

TEST_F(RealtimeTokenApiServiceTest, IssuesATokenWithoutBodyOrClientHeadersAndNeverLogsIt)
{
    test::LogCapture log;
    const EphemeralToken token = test::runTask(service.fetchEphemeralToken());

    EXPECT_EQ(token.wsUrl, server.webSocketUrl(devcloud::RealtimeSpeechStandIn::kSpeechPath).toString());
    EXPECT_FALSE(token.token.isEmpty());
    EXPECT_EQ(standIns.speech.tokensIssued(), 1);

    const auto journal = server.journal();
    ASSERT_EQ(journal.size(), 1);
    EXPECT_EQ(journal[0].method, "POST");
    EXPECT_EQ(journal[0].target, standIns.speech.tokenRoute().toLatin1());
    EXPECT_TRUE(journal[0].body.isEmpty());
    EXPECT_TRUE(devcloud::headerValue(journal[0].headers, "X-Quorvane-Client-Platform").isEmpty());
    EXPECT_TRUE(devcloud::headerValue(journal[0].headers, "X-Quorvane-Client-Version").isEmpty());

    EXPECT_EQ(log.linesContaining(QStringLiteral("[RealtimeTokenApiService] POST /realtime/token completed "
                                                 "status=200 elapsedMs=0"))
                  .size(),
              1)
        << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(log.linesContaining(QStringLiteral("[RealtimeTokenApiService] Ephemeral token parsed wsHost=127.0.0.1 "
                                                 "tokenLen=%1")
                                      .arg(token.token.size()))
                  .size(),
              1);
    EXPECT_TRUE(log.linesContaining(token.token).isEmpty());
}

TEST_F(RealtimeTokenApiServiceTest, TheLogNamesOnlyTheHostOfTheAddress)
{
    const struct {
        const char *wsUrl;
        const char *loggedHost;
    } cases[] = {
        {"wss://speech.example.com/v1/realtime?session=abc", "wsHost=speech.example.com tokenLen=6"},
        {"not a url", "wsHost=<invalid_url> tokenLen=6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wsUrl);
        answerOnce(HttpResponse::json(Json{{"token", "secret"}, {"ws_url", c.wsUrl}}));
        test::LogCapture log;
        EXPECT_EQ(test::runTask(service.fetchEphemeralToken()).wsUrl, QString::fromLatin1(c.wsUrl));
        EXPECT_EQ(log.linesContaining(QString::fromLatin1(c.loggedHost)).size(), 1);
        EXPECT_TRUE(log.linesContaining(QStringLiteral("secret")).isEmpty());
        EXPECT_TRUE(log.linesContaining(QStringLiteral("session=abc")).isEmpty());
    }
}

// A failure of the federation before the request (not one of the cloud client's API exceptions).
class FederationFailed : public Error {
public:
    using Error::Error;
};

// What a failed fetch must look like.
struct Expected {
    // "operation": the cloud client's operation exception with this message and suggestion.
    std::optional<std::string> operationMessage;
    QString suggestion;
    // Otherwise: this check of the exception that reached the caller unchanged.
    std::function<bool(std::exception_ptr)> unchanged;
};

std::exception_ptr failureOf(QCoro::Task<EphemeralToken> task)
{
    try {
        test::runTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

template <typename E>
std::function<bool(std::exception_ptr)> isA(std::string message)
{
    return [message](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const E &expected) {
            return message == expected.what();
        } catch (...) {
            return false;
        }
    };
}

TEST_F(RealtimeTokenApiServiceTest, FailuresBecomeOperationExceptionsOrPassUnchanged)
{
    const QString retryOrSupport = QStringLiteral("Please try again or contact support if the problem persists.");
    const QString checkNetwork = QStringLiteral("Please check your network connection and try again.");
    const struct {
        const char *name;
        std::function<void()> arrange;
        Expected expected;
    } cases[] = {
        {"status 403", [&] { answerOnce(HttpResponse::json(Json{{"message", "Forbidden"}}, 403)); },
         {"Realtime token request failed with status 403", retryOrSupport, {}}},
        {"status 500 with a token in the body",
         [&] { answerOnce(HttpResponse::json(Json{{"token", "t"}, {"ws_url", "wss://x"}}, 500)); },
         {"Realtime token request failed with status 500", retryOrSupport, {}}},
        {"body not JSON", [&] { answerOnce(HttpResponse::bytes("<html>secret</html>", "text/html")); },
         {"Failed to parse realtime token response: parse error at line 1, column 1: syntax error while parsing "
          "value - invalid literal",
          QStringLiteral("Please try again later."),
          {}}},
        {"no ws_url", [&] { answerOnce(HttpResponse::json(Json{{"token", "secret"}})); },
         {std::nullopt, {}, isA<EphemeralTokenFormatError>("The realtime token answer has no string \"ws_url\".")}},
        {"token not a string", [&] { answerOnce(HttpResponse::json(Json{{"token", 5}, {"ws_url", "wss://x"}})); },
         {std::nullopt, {}, isA<EphemeralTokenFormatError>("The realtime token answer has no string \"token\".")}},
        {"an array", [&] { answerOnce(HttpResponse::json(Json::array())); },
         {std::nullopt, {}, isA<EphemeralTokenFormatError>("The realtime token answer has no string \"token\".")}},
        {"connection dropped",
         [&] {
             // The network client resends once when a connection closes before any answer.
             server.injectFault("POST", standIns.speech.tokenRoute(),
                                {.times = 2, .drop = DevCloudServer::Drop::BeforeResponse});
         },
         {"Failed to request realtime token: The request got no answer: Connection closed", checkNetwork, {}}},
        {"API exception of the signed call",
         [&] {
             caller->failNext(std::make_exception_ptr(cloud::ApiOperationException(
                 QStringLiteral("No identity-pool credentials are available to sign the request."),
                 QStringLiteral("Sign in."))));
         },
         {"Failed to request realtime token: No identity-pool credentials are available to sign the request.",
          checkNetwork,
          {}}},
        {"federation failure",
         [&] {
             caller->failNext(std::make_exception_ptr(FederationFailed("The identity pool did not answer.")));
         },
         {std::nullopt, {}, isA<FederationFailed>("The identity pool did not answer.")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        test::LogCapture log;
        const std::exception_ptr failure = failureOf(service.fetchEphemeralToken());
        ASSERT_TRUE(failure);
        EXPECT_TRUE(log.linesContaining(QStringLiteral("secret")).isEmpty());
        if (c.expected.unchanged) {
            EXPECT_TRUE(c.expected.unchanged(failure)) << describeError(failure).toStdString();
            continue;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const cloud::ApiOperationException &operation) {
            EXPECT_EQ(std::string(operation.what()), *c.expected.operationMessage);
            EXPECT_EQ(operation.recoverySuggestion(), c.expected.suggestion);
            EXPECT_TRUE(operation.underlyingException().has_value() ==
                        operation.message().startsWith(QStringLiteral("Failed to")));
        } catch (...) {
            ADD_FAILURE() << describeError(failure).toStdString();
        }
    }
    EXPECT_EQ(standIns.speech.tokensIssued(), 0);
}

TEST_F(RealtimeTokenApiServiceTest, AHungRequestFailsAfterFifteenSeconds)
{
    server.injectFault("POST", standIns.speech.tokenRoute(), {.delay = 60s});
    std::exception_ptr failure;
    bool done = false;
    auto waiting = [&]() -> QCoro::Task<void> {
        try {
            co_await service.fetchEphemeralToken();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    };
    auto running = waiting();
    ASSERT_TRUE(test::pumpUntil([&] { return !server.journal().isEmpty(); }));

    clock.advance(RealtimeTokenApiService::kTimeLimit - 1ms);
    test::pumpPending();
    EXPECT_FALSE(done);
    clock.advance(1ms);
    ASSERT_TRUE(test::pumpUntil([&] { return done; }));
    try {
        std::rethrow_exception(failure);
    } catch (const cloud::ApiOperationException &operation) {
        EXPECT_STREQ(operation.what(), "Failed to request realtime token: The operation did not finish within 15 s.");
        EXPECT_EQ(operation.recoverySuggestion(),
                  QStringLiteral("Please check your network connection and try again."));
    }

    // The next request is not held up by the hung one.
    EXPECT_NO_THROW(test::runTask(service.fetchEphemeralToken()));
}

} // namespace
} // namespace qv

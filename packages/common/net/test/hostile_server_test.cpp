// The app's clients facing a back end that never stops sending or answers with
// nonsense: each call fails with its client's typed error, and the next call of the
// same client is served.

#include "packages/auth0_client/auth0_errors.h"
#include "packages/auth0_client/authentication_api.h"
#include "packages/cloud_client/auth/cognito_identity_client.h"
#include "packages/common/net/network_limits.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/json.h"
#include "runtime/core/later_turn.h"
#include "tools/devcloud/body_writer.h"
#include "tools/devcloud/dev_cloud_server.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

using namespace std::chrono_literals;
using devcloud::BodyWriter;
using devcloud::DevCloudServer;
using devcloud::HttpResponse;

QCoro::Task<void> endlessAnswerBody(BodyWriter &writer)
{
    const QByteArray piece(64 * 1024, '{');
    while (writer.write(piece)) {
        co_await laterTurn();
    }
}

HttpResponse endlessAnswer()
{
    HttpResponse response;
    response.setHeader("Content-Type", "application/json");
    response.stream = endlessAnswerBody;
    return response;
}

HttpResponse declaredHugeAnswer()
{
    HttpResponse response = endlessAnswer();
    response.setHeader("Content-Length", QByteArray::number(qint64(1) << 40));
    return response;
}

// A token answer with `lifetime` as its expires_in, written as given.
HttpResponse tokenAnswer(const QByteArray &lifetime)
{
    return HttpResponse::bytes(R"({"access_token":"at","token_type":"Bearer","expires_in":)" + lifetime + "}",
                               "application/json");
}

class HostileServerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen(0)); }

    void answerNext(const QString &path, HttpResponse response)
    {
        DevCloudServer::Fault fault;
        fault.response = std::move(response);
        server.injectFault(path, fault);
    }

    template <typename Error, typename T>
    std::optional<Error> failureOf(QCoro::Task<T> task)
    {
        try {
            test::runTask(std::move(task));
        } catch (const Error &error) {
            return error;
        }
        return std::nullopt;
    }

    DevCloudServer server;
    FakeClock clock;
};

TEST_F(HostileServerTest, TheTokenEndpointsHostileAnswersAreRefused)
{
    auth0::AuthenticationApi api({QStringLiteral("127.0.0.1:%1").arg(server.port()), QStringLiteral("client")}, clock);
    struct Case {
        const char *name;
        std::function<HttpResponse()> answer;
        const char *code;
    };
    const Case cases[] = {
        {"an endless body", endlessAnswer, auth0::AuthenticationApiError::kNetworkError},
        {"a body declared larger than allowed", declaredHugeAnswer, auth0::AuthenticationApiError::kNetworkError},
        {"a negative lifetime", [] { return tokenAnswer("-3600"); }, auth0::AuthenticationApiError::kInvalidResponse},
        {"a zero lifetime", [] { return tokenAnswer("0"); }, auth0::AuthenticationApiError::kInvalidResponse},
        {"a fractional lifetime", [] { return tokenAnswer("3600.5"); }, auth0::AuthenticationApiError::kInvalidResponse},
        {"a huge lifetime", [] { return tokenAnswer("1e300"); }, auth0::AuthenticationApiError::kInvalidResponse},
        {"the largest integer", [] { return tokenAnswer("9223372036854775807"); },
         auth0::AuthenticationApiError::kInvalidResponse},
        {"beyond the largest integer", [] { return tokenAnswer("18446744073709551615"); },
         auth0::AuthenticationApiError::kInvalidResponse},
        {"a day beyond thirty", [] { return tokenAnswer(QByteArray::number(net::kMaxTokenLifetime.count() + 1)); },
         auth0::AuthenticationApiError::kInvalidResponse},
        {"a lifetime as text", [] { return tokenAnswer(R"("3600")"); }, auth0::AuthenticationApiError::kInvalidResponse},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answerNext(QStringLiteral("/oauth/token"), c.answer());
        const auto failure = failureOf<auth0::AuthenticationApiError>(api.renew(QStringLiteral("refresh")));
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code(), QString::fromLatin1(c.code));

        answerNext(QStringLiteral("/oauth/token"), tokenAnswer(QByteArray::number(net::kMaxTokenLifetime.count())));
        const auth0::Credentials served = test::runTask(api.renew(QStringLiteral("refresh")));
        EXPECT_EQ(served.accessToken, QStringLiteral("at"));
        EXPECT_EQ(served.expiresAt.toSecsSinceEpoch(),
                  std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count()
                      + net::kMaxTokenLifetime.count());
    }
}

TEST_F(HostileServerTest, TheIdentityPoolsEndlessAnswersAreRefused)
{
    cloud::CognitoIdentityClient client(server.url(QStringLiteral("/identity/")));
    for (const auto &answer : {endlessAnswer, declaredHugeAnswer}) {
        answerNext(QStringLiteral("/identity/"), answer());
        const auto failure = failureOf<cloud::IdentityPoolServiceError>(
            client.getId(QStringLiteral("pool"), {{QStringLiteral("issuer"), QStringLiteral("token")}}));
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->type(), QStringLiteral("NetworkError"));

        answerNext(QStringLiteral("/identity/"), HttpResponse::json(Json{{"IdentityId", "eu-central-1:abc"}}));
        EXPECT_EQ(test::runTask(client.getId(QStringLiteral("pool"), {{QStringLiteral("issuer"), QStringLiteral("t")}})),
                  QStringLiteral("eu-central-1:abc"));
    }
}

} // namespace
} // namespace qv

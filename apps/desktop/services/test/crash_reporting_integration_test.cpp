// A handled error goes through the real crash-reporting client over HTTP to devcloud,
// which reads it back with its tags and user, and without any token or credential.

#include "apps/desktop/services/sentry_bloc_observer.h"
#include "apps/desktop/services/sentry_service.h"

#include "runtime/async/clock.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"
#include "tools/devcloud/telemetry_collectors.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qv {
namespace {

using qv::test::pumpUntil;
using qv::test::runTask;

constexpr const char *kPublicKey = "5f2b8c1e9a4d47e3b6c0d8f1a2e3b4c5";
constexpr const char *kAccessToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhdXRoMHwxIn0.c2lnbmF0dXJl";
constexpr const char *kSessionToken = "IQoJb3JpZ2luX2VjEXAMPLESESSIONTOKEN";

// A failure whose text carries what a careless caller put into it.
class TokenRefreshError : public Error {
public:
    using Error::Error;
};

class CrashReportingIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0));
        telemetry.crashes.setAcceptedKey(QString::fromLatin1(kPublicKey));
        sentry = std::make_shared<SentryService>(clock, hooks, outbox.path(), QStringLiteral("quorvane@1.4.0+52"));
        const SentryRuntimeConfig config{
            QStringLiteral("http://%1@127.0.0.1:%2/1").arg(QLatin1StringView(kPublicKey)).arg(server.port())};
        runTask(sentry->initialize([]() -> QCoro::Task<void> { co_return; }, config));
    }

    devcloud::DevCloudServer server;
    devcloud::TelemetryCollectors telemetry{server};
    SystemClock clock;
    crash::UncaughtErrorHooks hooks;
    QTemporaryDir outbox;
    std::shared_ptr<SentryService> sentry;
};

TEST_F(CrashReportingIntegration, AHandledErrorArrivesWithTagsAndUserAndNoCredential)
{
    runTask(sentry->setUser(QStringLiteral("auth0|user-1"), QStringLiteral("doc@example.org")));
    const std::string text = std::string("Token refresh failed: Authorization: Bearer ") + kAccessToken +
                             " x-amz-security-token=" + kSessionToken;
    sentry->captureTagged(std::make_exception_ptr(TokenRefreshError(text)), crash::StackTrace::current(),
                          {{QStringLiteral("bloc"), QStringLiteral("AuthenticationCubit")}});
    ASSERT_TRUE(pumpUntil([&] { return telemetry.crashes.envelopes().size() == 1; }));

    const auto &envelope = telemetry.crashes.envelopes()[0];
    const Json &event = *envelope.event;
    EXPECT_EQ(envelope.projectId, QStringLiteral("1"));
    EXPECT_EQ(event["tags"], (Json{{"bloc", "AuthenticationCubit"}}));
    EXPECT_EQ(event["user"], (Json{{"id", "auth0|user-1"}, {"email", "doc@example.org"}}))
        << "nothing but the user the app set: no address, no device name";
    EXPECT_EQ(event["environment"], "prd");
    EXPECT_EQ(event["release"], "quorvane@1.4.0+52");
    const Json &exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "qv::(anonymous namespace)::TokenRefreshError");
    EXPECT_EQ(exception["mechanism"]["handled"], true);
    EXPECT_TRUE(QString::fromStdString(exception["value"].get<std::string>()).startsWith(QStringLiteral("Token refresh failed")));
    EXPECT_FALSE(exception["stacktrace"]["frames"].empty());

    // The public key only travels in the authentication header; no token anywhere in the body.
    EXPECT_TRUE(envelope.authHeader.contains(kPublicKey));
    EXPECT_FALSE(envelope.body.contains(kPublicKey));
    EXPECT_FALSE(envelope.body.contains(kAccessToken));
    EXPECT_FALSE(envelope.body.contains(kSessionToken));
    EXPECT_FALSE(envelope.header->contains("dsn"));

    ASSERT_TRUE(pumpUntil([&] { return QDir(outbox.path()).entryList({QStringLiteral("*.envelope")}).isEmpty(); }))
        << "a report the service took leaves nothing behind";
}

TEST_F(CrashReportingIntegration, AReportTheServiceCouldNotTakeGoesOutAtTheNextStart)
{
    server.injectFault(QStringLiteral("/api/1/envelope/"), {1, 503});
    runTask(sentry->captureHandledError(std::make_exception_ptr(Error("While offline.")), crash::StackTrace::current()));
    EXPECT_TRUE(telemetry.crashes.envelopes().isEmpty());
    ASSERT_EQ(QDir(outbox.path()).entryList({QStringLiteral("*.envelope")}).size(), 1);

    // The next start of the main instance sends what was kept.
    sentry.reset();
    auto nextStart = std::make_shared<SentryService>(clock, hooks, outbox.path(), QString());
    const SentryRuntimeConfig config{
        QStringLiteral("http://%1@127.0.0.1:%2/1").arg(QLatin1StringView(kPublicKey)).arg(server.port())};
    runTask(nextStart->initialize([]() -> QCoro::Task<void> { co_return; }, config));
    ASSERT_TRUE(pumpUntil([&] { return telemetry.crashes.envelopes().size() == 1; }));
    EXPECT_EQ((*telemetry.crashes.envelopes()[0].event)["exception"]["values"][0]["value"], "While offline.");
    ASSERT_TRUE(pumpUntil([&] { return QDir(outbox.path()).entryList({QStringLiteral("*.envelope")}).isEmpty(); }));
}

} // namespace
} // namespace qv

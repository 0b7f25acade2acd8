// A handled error goes through the real crash-reporting client over HTTP to devcloud,
// which reads it back with its tags and user, and without any token or credential.

#include "apps/desktop/services/sentry_bloc_observer.h"
#include "apps/desktop/services/sentry_service.h"

#include "packages/auth0_client/auth0_errors.h"
#include "packages/auth0_client/authentication_api.h"
#include "packages/common/services_graphql/graphql_response_exception.h"
#include "runtime/async/clock.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"
#include "tools/devcloud/telemetry_collectors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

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
    static std::shared_ptr<crash::TraceSampler> untraced() { return std::make_shared<crash::TraceSampler>(0.0, 0); }

    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0));
        telemetry.crashes.setAcceptedKey(QString::fromLatin1(kPublicKey));
        // No start traced by chance: the tests count the reports the service gets.
        sentry = std::make_shared<SentryService>(clock, hooks, outbox.path(), QStringLiteral("quorvane@1.4.0+52"),
                                                 SentryService::TransportFactory{}, untraced());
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
    auto nextStart = std::make_shared<SentryService>(clock, hooks, outbox.path(), QString(),
                                                     SentryService::TransportFactory{}, untraced());
    const SentryRuntimeConfig config{
        QStringLiteral("http://%1@127.0.0.1:%2/1").arg(QLatin1StringView(kPublicKey)).arg(server.port())};
    runTask(nextStart->initialize([]() -> QCoro::Task<void> { co_return; }, config));
    ASSERT_TRUE(pumpUntil([&] { return telemetry.crashes.envelopes().size() == 1; }));
    EXPECT_EQ((*telemetry.crashes.envelopes()[0].event)["exception"]["values"][0]["value"], "While offline.");
    ASSERT_TRUE(pumpUntil([&] { return QDir(outbox.path()).entryList({QStringLiteral("*.envelope")}).isEmpty(); }));
}

// Every line the developer log gets while it lives.
class LogCapture {
public:
    LogCapture() : _previous(qInstallMessageHandler(&LogCapture::handle)) { active() = this; }
    ~LogCapture()
    {
        qInstallMessageHandler(_previous);
        active() = nullptr;
    }
    QString text;

private:
    static LogCapture *&active()
    {
        static LogCapture *capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (active()) {
            active()->text += message + u'\n';
        }
    }
    QtMessageHandler _previous;
};

TEST_F(CrashReportingIntegration, BackEndErrorsThatEchoATypedValueReachLogAndReportsAsTheirKindOnly)
{
    const QString typed = QStringLiteral("dr.typed-value@clinic.example");
    // The identity service answers a renewal with a description that repeats the login.
    server.injectFault(QStringLiteral("/oauth/token"),
                       {.status = 403,
                        .response = devcloud::HttpResponse::json(
                            Json{{"error", "invalid_grant"},
                                 {"error_description", "Wrong email or password for " + typed.toStdString() + "."}},
                            403)});
    auth0::AuthenticationApi api({QStringLiteral("127.0.0.1:%1").arg(server.port()), QStringLiteral("client")}, clock);
    std::exception_ptr identityFailure;
    try {
        runTask(api.renew(QStringLiteral("refresh")));
    } catch (const auth0::AuthenticationApiError &) {
        identityFailure = std::current_exception();
    }
    ASSERT_TRUE(identityFailure);
    // The GraphQL API refuses a record and quotes the value it was given.
    const std::exception_ptr graphQLFailure = std::make_exception_ptr(GraphQLResponseException(
        {{QStringLiteral("The value '%1' is not a valid phone number.").arg(typed), QStringLiteral("ValidationError")}}));

    // One report is sent, the other stays in the outbox (the collector is away).
    server.injectFault(QStringLiteral("/api/1/envelope/"), {1, 503});
    LogCapture log;
    sentry->captureHandledError(identityFailure, QStringLiteral("CredentialsManager"));
    ASSERT_TRUE(pumpUntil([&] { return server.journal().size() >= 2; })) << "the first report was tried";
    sentry->captureHandledError(graphQLFailure, QStringLiteral("UserSettingsRepository"));
    ASSERT_TRUE(pumpUntil([&] { return telemetry.crashes.envelopes().size() == 1; }));

    const QStringList kept = QDir(outbox.path()).entryList({QStringLiteral("*.envelope")}, QDir::Files);
    ASSERT_FALSE(kept.isEmpty());
    QByteArray keptReport;
    for (const QString &name : kept) {
        QFile keptFile(QDir(outbox.path()).filePath(name));
        ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
        keptReport += keptFile.readAll();
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(keptFile.fileName()).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    const QByteArray sentReport = telemetry.crashes.envelopes()[0].body;
    for (const QByteArray &place : {log.text.toUtf8(), keptReport, sentReport}) {
        EXPECT_FALSE(place.contains(typed.toUtf8())) << place.constData();
        EXPECT_FALSE(place.contains("dr.typed-value")) << place.constData();
    }
    // What they say instead: the kind of failure.
    EXPECT_TRUE(log.text.contains(QStringLiteral("invalid_grant"))) << qPrintable(log.text);
    EXPECT_TRUE(log.text.contains(QStringLiteral("ValidationError"))) << qPrintable(log.text);
    EXPECT_TRUE((keptReport + sentReport).contains("invalid_grant"));
    EXPECT_TRUE((keptReport + sentReport).contains("ValidationError"));
}

} // namespace
} // namespace qv

#include "packages/crash_reporting/crash_event.h"
#include "packages/crash_reporting/dsn.h"
#include "packages/crash_reporting/exception_info.h"
#include "packages/crash_reporting/test/recording_transport.h"
#include "runtime/async/state_error.h"

#include <gtest/gtest.h>

namespace qv::crash {
namespace {

using test::parseEnvelope;

TEST(Dsn, GivesTheEnvelopeAddressAndTheAuthHeader)
{
    struct Case {
        const char *dsn;
        const char *envelopeUrl;
    };
    const Case cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/42",
         "https://o1.ingest.example.io/api/42/envelope/"},
        {"http://0123456789abcdef0123456789abcdef@127.0.0.1:47800/1", "http://127.0.0.1:47800/api/1/envelope/"},
        {"https://0123456789abcdef0123456789abcdef@host.example/prefix/path/7/",
         "https://host.example/prefix/path/api/7/envelope/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dsn);
        const Dsn dsn = Dsn::parse(QString::fromLatin1(c.dsn));
        EXPECT_EQ(dsn.envelopeUrl().toString().toStdString(), c.envelopeUrl);
        EXPECT_EQ(dsn.publicKey(), QStringLiteral("0123456789abcdef0123456789abcdef"));
    }
    EXPECT_EQ(Dsn::parse(QString::fromLatin1(cases[0].dsn)).authHeader(QStringLiteral("c/1")),
              QByteArrayLiteral("Sentry sentry_version=7, sentry_client=c/1, sentry_key=0123456789abcdef0123456789abcdef"));
}

TEST(Dsn, RefusesUnusableAddresses)
{
    const char *bad[] = {
        "",
        "not an address",
        "ftp://0123456789abcdef0123456789abcdef@host/1",
        "https://0123456789ABCDEF0123456789ABCDEF@host/1", // upper case
        "https://0123456789abcdef@host/1",                  // short key
        "https://host/1",                                   // no key
        "https://0123456789abcdef0123456789abcdef@host/",   // no project
        "https://0123456789abcdef0123456789abcdef@host/abc",
        "https://0123456789abcdef0123456789abcdef:secret@host/1", // a secret key
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Dsn::parse(QString::fromLatin1(text)), DsnError);
    }
}

TEST(ExceptionInfo, NamesTheDynamicTypeAndText)
{
    struct Plain {};
    const Error base("base");
    EXPECT_EQ(describeException(std::make_exception_ptr(StateError("closed"))).type, QStringLiteral("qv::StateError"));
    EXPECT_EQ(describeException(std::make_exception_ptr(StateError("closed"))).message, QStringLiteral("closed"));
    EXPECT_EQ(describeException(std::make_exception_ptr(std::out_of_range("x"))).type, QStringLiteral("std::out_of_range"));
    EXPECT_EQ(describeException(std::make_exception_ptr(42)).type, QStringLiteral("int"));
    EXPECT_TRUE(describeException(std::make_exception_ptr(42)).message.isEmpty());
    EXPECT_TRUE(describeException(nullptr).type.isEmpty());
}

__attribute__((noinline)) StackTrace traceFromHere()
{
    return StackTrace::current();
}

TEST(StackTrace, NamesTheAppsFramesRelativeToTheSourceTree)
{
    const StackTrace trace = traceFromHere();
    ASSERT_FALSE(trace.isEmpty());
    const StackFrame &innermost = trace.frames().back();
    EXPECT_EQ(innermost.filename, QStringLiteral("packages/crash_reporting/test/crash_event_test.cpp"));
    EXPECT_TRUE(innermost.inApp);
    EXPECT_GT(innermost.lineno, 0);
    EXPECT_TRUE(innermost.function.contains(QStringLiteral("traceFromHere"))) << innermost.function.toStdString();
    EXPECT_EQ(traceFromHere().toText(), traceFromHere().toText()) << "equal traces give equal texts";
}

TEST(StackTrace, RelativePathsStartAtTheTreesTopFolder)
{
    struct Case {
        const char *path;
        const char *relative;
    };
    const Case cases[] = {
        {"/work/wt/x/packages/common/a.cpp", "packages/common/a.cpp"},
        {"/home/dev/build/../apps/desktop/main.cpp", "apps/desktop/main.cpp"},
        {"packages/x.cpp", "packages/x.cpp"},
        {"/usr/include/c++/12/bits/tools/x.h", ""},
        {"../sysdeps/nptl/libc_start_call_main.h", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sourceRelativePath(QString::fromLatin1(c.path)).toStdString(), c.relative) << c.path;
    }
}

CrashEvent sampleEvent()
{
    CrashEvent event;
    event.eventId = QStringLiteral("0123456789abcdef0123456789abcdef");
    event.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1'704'067'200));
    event.exceptions.push_back(
        {QStringLiteral("qv::StateError"), QStringLiteral("Cannot emit new states after calling close."),
         ExceptionMechanism{}, StackTrace({StackFrame{QStringLiteral("main"), QStringLiteral("apps/a.cpp"), 7,
                                                      QStringLiteral("libApp.so"), 0x1234, true}})});
    event.tags[QStringLiteral("bloc")] = QStringLiteral("AppVersionCubit");
    event.user = CrashUser{QStringLiteral("auth0|abc"), QStringLiteral("doc@example.org")};
    event.environment = QStringLiteral("prd");
    event.release = QStringLiteral("quorvane@1.4.0+52");
    return event;
}

TEST(Envelope, CarriesOneEventWithItsLength)
{
    const auto sentAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'704'067'201));
    const test::ParsedEnvelope envelope = parseEnvelope(buildEnvelope(sampleEvent(), sentAt));
    EXPECT_EQ(envelope.header["event_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(envelope.header["sent_at"], "2024-01-01T00:00:01.000Z");
    EXPECT_FALSE(envelope.header.contains("dsn"));
    EXPECT_EQ(envelope.item["type"], "event");
    EXPECT_EQ(envelope.item["length"], envelope.payloadSize);

    const Json &payload = envelope.payload;
    EXPECT_EQ(payload["timestamp"], "2024-01-01T00:00:00.000Z");
    EXPECT_EQ(payload["level"], "error");
    EXPECT_EQ(payload["environment"], "prd");
    EXPECT_EQ(payload["release"], "quorvane@1.4.0+52");
    EXPECT_EQ(payload["tags"], (Json{{"bloc", "AppVersionCubit"}}));
    EXPECT_EQ(payload["user"], (Json{{"id", "auth0|abc"}, {"email", "doc@example.org"}}));
    const Json &exception = payload["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "qv::StateError");
    EXPECT_EQ(exception["value"], "Cannot emit new states after calling close.");
    EXPECT_EQ(exception["mechanism"], (Json{{"type", "generic"}, {"handled", true}}));
    EXPECT_EQ(exception["stacktrace"]["frames"][0],
              (Json{{"function", "main"}, {"filename", "apps/a.cpp"}, {"lineno", 7}, {"package", "libApp.so"},
                    {"instruction_addr", "0x1234"}, {"in_app", true}}));
}

TEST(Envelope, MessageEventHasNoException)
{
    CrashEvent event;
    event.eventId = newEventId();
    event.level = CrashLevel::Info;
    event.message = QStringLiteral("Hello");
    const Json payload = parseEnvelope(buildEnvelope(event, {})).payload;
    EXPECT_EQ(payload["message"], (Json{{"formatted", "Hello"}}));
    EXPECT_EQ(payload["level"], "info");
    EXPECT_FALSE(payload.contains("exception"));
    EXPECT_FALSE(payload.contains("user"));
    EXPECT_EQ(event.eventId.size(), 32);
}

TEST(RedactSecrets, ReplacesTokenShapedText)
{
    struct Case {
        const char *text;
        const char *redacted;
    };
    const Case cases[] = {
        {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer <redacted>"},
        {"token eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln rejected", "token <redacted> rejected"},
        {"key AKIAABCDEFGHIJKLMNOP used", "key <redacted> used"},
        {"refresh_token=r-123&x=1", "refresh_token=<redacted>&x=1"},
        {"{\"access_token\": \"tok\"}", "{\"access_token\": \"<redacted>\"}"},
        {"X-Amz-Security-Token:abc", "X-Amz-Security-Token:<redacted>"},
        {"Could not refresh the token: network unreachable.", "Could not refresh the token: network unreachable."},
        {"Cannot emit new states after calling close.", "Cannot emit new states after calling close."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(redactSecrets(QString::fromUtf8(c.text)).toStdString(), c.redacted) << c.text;
    }
}

TEST(Envelope, RedactsTheExceptionText)
{
    CrashEvent event = sampleEvent();
    event.exceptions[0].value = QStringLiteral("Call failed with Bearer s3cr3t-t0ken");
    const QByteArray envelope = buildEnvelope(event, {});
    EXPECT_FALSE(envelope.contains("s3cr3t-t0ken"));
}

} // namespace
} // namespace qv::crash

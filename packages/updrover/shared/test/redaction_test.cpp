#include "packages/updrover/shared/redaction.h"

#include "packages/updrover/shared/test/print_qstring.h"

#include <gtest/gtest.h>

namespace qv::updrover::shared {
namespace {

struct RedactionCase {
    const char *name;
    QString input;
    QString redacted;
};

// Both anchors mask the same way on these texts: line breaks end a header value
// through the look-ahead's character class either way.
const RedactionCase cases[] = {
    {"nothing secret", "Downloading release 1.2.3 from /feed", "Downloading release 1.2.3 from /feed"},
    {"header then comma", "Authorization: Bearer abc.def, retry=2", "Authorization: <redacted>, retry=2"},
    {"header then semicolon", "authorization:abc;x=1", "authorization: <redacted>;x=1"},
    {"header to the end", "request failed; Authorization: Basic dXNlcjpwYXNz",
     "request failed; Authorization: <redacted>"},
    {"header then line", "AUTHORIZATION: Bearer abc\nnext line", "AUTHORIZATION: <redacted>\nnext line"},
    {"header then carriage return", "Authorization: Bearer abc\r\nnext", "Authorization: <redacted>\r\nnext"},
    {"header then secret assignment", "Authorization: Bearer abc x-api-key=XYZ",
     "Authorization: <redacted> x-api-key=<redacted>"},
    {"header value keeps inner words", "Authorization: Bearer abc def, z", "Authorization: <redacted>, z"},
    {"query token", "GET https://feed.test/app-archive.json?token=abc123&page=2",
     "GET https://feed.test/app-archive.json?token=<redacted>&page=2"},
    {"query signature", "?X-Amz-Signature=deadbeef&X-Amz-Date=1", "?X-Amz-Signature=<redacted>&X-Amz-Date=1"},
    {"password with colon", "password: hunter2", "password: <redacted>"},
    {"password with spaced colon", "Password : hunter2 now", "Password: <redacted> now"},
    {"spaces around equals", "API_KEY = abc def", "API_KEY=<redacted> def"},
    {"name merely holding token", "tokenCount=5", "tokenCount=<redacted>"},
    {"name merely holding key", "monkey=banana", "monkey=<redacted>"},
    {"credential singular and plural", "credential=a credentials:b", "credential=<redacted> credentials: <redacted>"},
    {"upper-case name keeps its case", "CLIENT_SECRET=s3", "CLIENT_SECRET=<redacted>"},
    {"value ends at comma", "token=abc,next", "token=<redacted>,next"},
    {"no-break spaces around equals", QString::fromUtf8("password\u00A0=\u00A0hunter2"), "password=<redacted>"},
    {"em space after colon", QString::fromUtf8("secret:\u2003x"), "secret: <redacted>"},
    {"accented letter before the word", QString::fromUtf8("\u00E9token=abc"), QString::fromUtf8("\u00E9token=<redacted>")},
    {"word inside a longer word without separator", "keystone rocks", "keystone rocks"},
};

TEST(SecretRedactor, MasksHeaderValuesAndSecretAssignmentsOnBothAnchors)
{
    for (const auto anchor : {AuthorizationAnchor::endOfText, AuthorizationAnchor::endOfEachLine}) {
        const SecretRedactor redactor(anchor);
        for (const auto &c : cases) {
            EXPECT_EQ(redactor.redact(c.input), c.redacted) << c.name;
            EXPECT_EQ(redactor.redact(c.redacted), c.redacted) << "redacting twice: " << c.name;
        }
    }
}

TEST(SecretRedactor, AnchorDecidesWhereTheEndAnchorMatches)
{
    EXPECT_TRUE(SecretRedactor(AuthorizationAnchor::endOfEachLine).authorizationPattern().patternOptions().testFlag(
        QRegularExpression::MultilineOption));
    EXPECT_FALSE(SecretRedactor(AuthorizationAnchor::endOfText).authorizationPattern().patternOptions().testFlag(
        QRegularExpression::MultilineOption));
    for (const auto anchor : {AuthorizationAnchor::endOfText, AuthorizationAnchor::endOfEachLine}) {
        const SecretRedactor redactor(anchor);
        EXPECT_TRUE(redactor.authorizationPattern().isValid()) << redactor.authorizationPattern().errorString().toStdString();
        EXPECT_TRUE(redactor.secretAssignmentPattern().isValid());
    }
}

} // namespace
} // namespace qv::updrover::shared

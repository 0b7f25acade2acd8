/*
 * Holds the signer to fixed expected results: known signatures for whole requests, and canonical
 * forms of paths and queries. The two parameterised suites build each request by hand, date header
 * included, and call computeSignature directly; other tests go through sign() to check the headers
 * it adds. The expected signatures belong to the shared credentials, scope and time below, so a
 * change to one of those constants makes them wrong.
 */
#include "packages/cloud_signing/sigv4.h"

#include <gtest/gtest.h>

#include <QTimeZone>

namespace qv::signing {
namespace {

// The published Signature Version 4 test suite: its credentials, scope and time.
const AwsCredentials kSuiteCredentials{QStringLiteral("AKIDEXAMPLE"),
                                       QStringLiteral("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), std::nullopt};
// The service is not "s3", so requests signed with this scope have their path normalised.
const SigningScope kSuiteScope{QStringLiteral("us-east-1"), QStringLiteral("service")};
// Goes into the header and the canonical text as it stands: header values are not percent-encoded,
// so its slashes and plus signs stay.
const QByteArray kSuiteToken =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthAx7mSEI/"
    "qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+"
    "xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

QDateTime suiteTime()
{
    // Must be the same instant as the "20150830T123600Z" the requests carry in X-Amz-Date, because
    // computeSignature takes its date from here and not from the header.
    return QDateTime(QDate(2015, 8, 30), QTime(12, 36), QTimeZone::utc());
}

struct SuiteCase {
    const char *name;
    QByteArray method;
    QByteArray rawPath;
    QByteArray rawQuery;
    // Headers before and after the date are kept apart so that a case can fix their exact
    // position. Names are sorted when signing; only the order among repeated names affects the
    // result.
    SigningHeaders extraHeaders; // after Host, before X-Amz-Date
    QByteArray signedHeaders;
    QByteArray signature;
    SigningHeaders trailingHeaders{}; // after X-Amz-Date
};

class SuiteTest : public testing::TestWithParam<SuiteCase> {};

// Checks the list of signed names before the signature, so a wrong set of headers shows up as such
// and not just as a different hash.
TEST_P(SuiteTest, AgreesWithThePublishedSignature)
{
    const SuiteCase &c = GetParam();
    SigningRequest request{c.method, c.rawPath, c.rawQuery, {{"Host", "example.amazonaws.com"}}, {}};
    request.headers.append(c.extraHeaders);
    request.headers.append(qMakePair(QByteArray("X-Amz-Date"), QByteArray("20150830T123600Z")));
    request.headers.append(c.trailingHeaders);

    // Calls computeSignature rather than sign(), which would replace the date and token headers
    // that the case has placed itself.
    const SignatureParts parts = computeSignature(request, kSuiteCredentials, kSuiteScope, suiteTime());

    EXPECT_EQ(parts.signedHeaders, c.signedHeaders);
    EXPECT_EQ(parts.signature, c.signature);
    EXPECT_EQ(parts.authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                                   "SignedHeaders="
                                       + c.signedHeaders + ", Signature=" + c.signature);
}

// The header cases cover the rules that are easy to break. Repeated names are joined in the order
// given, not sorted: value4, value1, value3, value2 stay that way. Values are trimmed and their
// inner spaces folded, also between quotes. The last case puts the token after the date, which is
// what trailingHeaders is for. The case names become part of the test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sigv4, SuiteTest,
    testing::Values(
        SuiteCase{"get_vanilla", "GET", "/", "", {}, "host;x-amz-date",
                  "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        SuiteCase{"post_vanilla", "POST", "/", "", {}, "host;x-amz-date",
                  "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        SuiteCase{"get_vanilla_empty_query_key", "GET", "/", "Param1=value1", {}, "host;x-amz-date",
                  "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
        SuiteCase{"get_header_key_duplicate", "GET", "/", "",
                  {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
                  "host;my-header1;x-amz-date", "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
        SuiteCase{"get_header_value_order", "GET", "/", "",
                  {{"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"}, {"My-Header1", "value2"}},
                  "host;my-header1;x-amz-date", "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
        SuiteCase{"get_header_value_trim", "GET", "/", "",
                  {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
                  "host;my-header1;my-header2;x-amz-date",
                  "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        SuiteCase{"post_sts_header_before", "POST", "/", "", {}, "host;x-amz-date;x-amz-security-token",
                  "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead",
                  {{"X-Amz-Security-Token", kSuiteToken}}}),
    [](const testing::TestParamInfo<SuiteCase> &info) { return std::string(info.param.name); });

// The published suite's path cases for every service but S3: the path is signed
// normalised, so equivalent spellings of one path carry one signature.
struct PathCase {
    const char *name;
    QByteArray rawPath;
    QByteArray canonical;
};

class CanonicalPathTest : public testing::TestWithParam<PathCase> {};

// Checks the path twice: directly through canonicalUri with its default form, and inside a
// canonical request, to show that computeSignature picks the same form for this service.
TEST_P(CanonicalPathTest, IsNormalisedForEveryServiceButS3)
{
    const PathCase &c = GetParam();
    EXPECT_EQ(canonicalUri(c.rawPath), c.canonical);

    SigningRequest request{"GET", c.rawPath, "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, {}};
    const SignatureParts parts = computeSignature(request, kSuiteCredentials, kSuiteScope, suiteTime());
    EXPECT_TRUE(parts.canonicalRequest.startsWith("GET\n" + c.canonical + "\n")) << parts.canonicalRequest.constData();
    // The rest of the request equals the get_vanilla case, so once the path has become "/" the
    // signature has to be the same as well.
    if (c.canonical == "/") {
        // The suite gives these the signature of the plain "/" request.
        EXPECT_EQ(parts.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
    }
}

// One case traced: "//example//" splits into two empty segments, "example" and two more empty
// ones. Only the name is kept, and the empty last segment asks for a trailing slash, which gives
// "/example/". A final ".." does the same: "/a/b/.." drops "b" and ends as "/a/", while
// "/example/.." has nothing left and is just "/".
INSTANTIATE_TEST_SUITE_P(
    Sigv4, CanonicalPathTest,
    testing::Values(PathCase{"get_slash", "//", "/"},
                    PathCase{"get_slash_dot_slash", "/./", "/"},
                    PathCase{"get_slash_pointless_dot", "/./example", "/example"},
                    PathCase{"get_slashes", "//example//", "/example/"},
                    PathCase{"get_relative", "/example/..", "/"},
                    PathCase{"get_relative_relative", "/example1/example2/../..", "/"},
                    PathCase{"get_space", "/example%20space/", "/example%20space/"},
                    PathCase{"get_unreserved", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
                             "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
                    PathCase{"get_utf8", "/%E1%88%B4", "/%E1%88%B4"},
                    PathCase{"trailing_slash_kept", "/prd/realtime/token/", "/prd/realtime/token/"},
                    PathCase{"dot_dot_keeps_the_folder", "/a/b/..", "/a/"},
                    PathCase{"dot_dot_above_the_root", "/../a", "/a"},
                    PathCase{"empty", "", "/"}),
    [](const testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

TEST(Sigv4, S3SignsThePathAsSent)
{
    // Neither dot segments nor repeated slashes may be touched: in S3 they can be part of an
    // object's key, and a changed path would name another object.
    EXPECT_EQ(canonicalUri("//example//./a/..", PathForm::AsSent), "//example//./a/..");
    SigningRequest request{"GET", "/a//b", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, {}};
    // Only the service differs from the suite's scope, and that alone has to switch the path form.
    const SignatureParts parts =
        computeSignature(request, kSuiteCredentials, {QStringLiteral("us-east-1"), QStringLiteral("s3")}, suiteTime());
    EXPECT_TRUE(parts.canonicalRequest.startsWith("GET\n/a//b\n"));
}

TEST(Sigv4, SignAddsDateTokenAndAuthorizationAsTheSuiteDoes)
{
    AwsCredentials credentials = kSuiteCredentials;
    credentials.sessionToken = QString::fromLatin1(kSuiteToken);
    // The old Authorization value must be replaced, neither signed nor sent a second time.
    SigningRequest request{"POST", "/", "", {{"Host", "example.amazonaws.com"}, {"Authorization", "stale"}}, {}};

    const SignatureParts parts = sign(request, credentials, kSuiteScope, suiteTime());

    // The same signature as post_sts_header_before, where the date and token were put in by hand;
    // sign() has to arrive at the same request.
    EXPECT_EQ(parts.signature, "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead");
    const SigningHeaders expected{{"Host", "example.amazonaws.com"},
                                  {"X-Amz-Date", "20150830T123600Z"},
                                  {"X-Amz-Security-Token", kSuiteToken},
                                  {"Authorization", parts.authorization}};
    // Compares the order too: the caller's Host first, then date, token and Authorization as they
    // were appended.
    EXPECT_EQ(request.headers, expected);
}

TEST(Sigv4, CanonicalRequestOfTheSuitesUtf8Path)
{
    SigningRequest request{"GET", "/%E1%88%B4", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, {}};
    const SignatureParts parts = computeSignature(request, kSuiteCredentials, kSuiteScope, suiteTime());
    // Shows the whole layout. The empty query leaves an empty line after the path, another blank
    // line closes the headers, and the last line is the hash of the empty body.
    EXPECT_EQ(parts.canonicalRequest, "GET\n/%E1%88%B4\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                                      "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sigv4, QueryParametersWithReservedCharactersAreEncodedOnceAndSorted)
{
    struct Case {
        QByteArray raw;
        QByteArray canonical;
    };
    // Covers sorting by name and then by value, with "Value1" before "value2" because upper case
    // sorts first. Encoded characters must not be encoded twice, so "%2F" stays "%2F", while "%7e"
    // becomes a plain "~", which needs no encoding. "1+2" becomes "1%2B2", as a plus is not read
    // as a space. In "key&&b=" the empty part is skipped and "key" gets an "=".
    const Case cases[] = {
        {"Param2=value2&Param1=value1", "Param1=value1&Param2=value2"},
        {"Param1=value2&Param1=Value1", "Param1=Value1&Param1=value2"},
        {"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=-._~0123456789",
         "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=-._~0123456789"},
        {"a=b%20c&x=%2F%3D%2B&y=1+2", "a=b%20c&x=%2F%3D%2B&y=1%2B2"},
        {"%E1%88%B4=bar", "%E1%88%B4=bar"},
        {"key&&b=", "b=&key="},
        {"a=%7e", "a=~"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(canonicalQuery(c.raw), c.canonical) << c.raw.constData();
    }
}

TEST(Sigv4, SignatureChangesWithEverySignedPart)
{
    AwsCredentials credentials = kSuiteCredentials;
    credentials.sessionToken = QStringLiteral("token");
    // Takes the request by value because sign() changes its headers; `base` stays as it is for the
    // next comparison.
    const auto signatureOf = [&](SigningRequest request, const AwsCredentials &with, const QDateTime &time) {
        return sign(request, with, kSuiteScope, time).signature;
    };
    const SigningRequest base{"POST", "/prd/realtime/token", "", {{"Host", "127.0.0.1:47800"}}, "{}"};
    const QByteArray reference = signatureOf(base, credentials, suiteTime());

    SigningRequest otherBody = base;
    // The same JSON with one more space. The body is hashed as bytes, so its meaning does not
    // count.
    otherBody.body = "{ }";
    SigningRequest otherPath = base;
    otherPath.rawPath = "/prd/transcripts/correct";
    AwsCredentials otherToken = credentials;
    otherToken.sessionToken = QStringLiteral("other");
    EXPECT_NE(signatureOf(otherBody, credentials, suiteTime()), reference);
    EXPECT_NE(signatureOf(otherPath, credentials, suiteTime()), reference);
    EXPECT_NE(signatureOf(base, otherToken, suiteTime()), reference);
    // One second later is still the same day, so the signing key is the same; the difference comes
    // from the time in the date header and in the string to sign.
    EXPECT_NE(signatureOf(base, credentials, suiteTime().addSecs(1)), reference);
}

TEST(Sigv4, CredentialsWithoutKeysAreRefused)
{
    SigningRequest request{"GET", "/", "", {{"Host", "example.amazonaws.com"}}, {}};
    // Default credentials have empty keys. The check sits in computeSignature, so this also shows
    // that sign() passes the error on.
    EXPECT_THROW(sign(request, AwsCredentials{}, kSuiteScope, suiteTime()), SigningError);
}

TEST(Sigv4, AuthorizationHeaderIsReadBack)
{
    const auto fields = parseAuthorization(
        "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
        "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->accessKeyId, u"AKIDEXAMPLE");
    EXPECT_EQ(fields->date, u"20150830");
    EXPECT_EQ(fields->region, u"us-east-1");
    EXPECT_EQ(fields->service, u"service");
    EXPECT_EQ(fields->signedHeaders, (QList<QByteArray>{"host", "x-amz-date"}));

    // Each is refused at a different point: the first has another scheme, the second lacks
    // SignedHeaders, the third lacks Credential. In the second, the missing field is noticed
    // before the short "A/B" is looked at.
    for (const QByteArray &bad : {QByteArray("Bearer abc"), QByteArray("AWS4-HMAC-SHA256 Credential=A/B, Signature=x"),
                                 QByteArray("AWS4-HMAC-SHA256 SignedHeaders=host, Signature=x")}) {
        EXPECT_FALSE(parseAuthorization(bad)) << bad.constData();
    }
}

} // namespace
} // namespace qv::signing

#include "packages/auth0_client/credentials.h"
#include "packages/auth0_client/pkce.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QTimeZone>

namespace qv::auth0 {
namespace {

TEST(Pkce, ChallengeIsTheBase64UrlSha256OfTheVerifier)
{
    // The worked example of the PKCE specification (RFC 7636, appendix B).
    EXPECT_EQ(Pkce::challengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAreLongUrlSafeAndNeverRepeat)
{
    QSet<QByteArray> seen;
    for (int i = 0; i < 50; ++i) {
        const Pkce pkce = Pkce::generate();
        EXPECT_EQ(pkce.verifier.size(), 43); // 32 random bytes, within the 43..128 the exchange allows
        EXPECT_EQ(pkce.challenge, Pkce::challengeOf(pkce.verifier));
        for (const char c : pkce.verifier) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
        }
        seen.insert(pkce.verifier);
    }
    EXPECT_EQ(seen.size(), 50);
}

TEST(Credentials, StoredRecordRoundTripsAndKeepsAbsentProfileFieldsAbsent)
{
    Credentials credentials;
    credentials.idToken = QStringLiteral("id");
    credentials.accessToken = QStringLiteral("access");
    credentials.refreshToken = QStringLiteral("refresh");
    credentials.expiresAt = QDateTime::fromSecsSinceEpoch(1'800'000'000, QTimeZone::utc());
    credentials.scopes = {QStringLiteral("openid"), QStringLiteral("offline_access")};
    credentials.profile.sub = QStringLiteral("auth0|1");
    credentials.profile.nickname = QStringLiteral("dev");

    const std::optional<Credentials> back = Credentials::fromJson(credentials.toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, credentials);
    EXPECT_FALSE(back->profile.email);

    EXPECT_FALSE(Credentials::fromJson("not json"));
    EXPECT_FALSE(Credentials::fromJson(R"({"access_token":"a","expires_at":1,"profile":{}})"));
}

TEST(Credentials, IdTokenClaimsAreRead)
{
    const QByteArray payload =
        QByteArray(R"({"iss":"https://tenant/","aud":["app","api"],"sub":"auth0|1","nonce":"n","exp":5,"email":"a@b"})")
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const auto claims = decodeIdToken(QStringLiteral("e30.%1.sig").arg(QString::fromLatin1(payload)));
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->issuer, u"https://tenant/");
    EXPECT_EQ(claims->audience, (QStringList{QStringLiteral("app"), QStringLiteral("api")}));
    EXPECT_EQ(claims->nonce, QStringLiteral("n"));
    EXPECT_EQ(claims->profile.email, QStringLiteral("a@b"));
    EXPECT_FALSE(claims->profile.name);

    EXPECT_FALSE(decodeIdToken(QStringLiteral("only.two")));
    EXPECT_FALSE(decodeIdToken(QStringLiteral("a.%1.c").arg(QString::fromLatin1(QByteArray("{}").toBase64()))));
}

} // namespace
} // namespace qv::auth0

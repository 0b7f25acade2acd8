#include "packages/auth0_client/credentials_manager.h"
#include "packages/auth0_client/test/fake_authentication_api.h"
#include "packages/auth0_client/pkce.h"
#include "packages/auth0_client/web_auth.h"
#include "platform/keychain/memory_credential_store.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <qcoro/qcoronetworkreply.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimeZone>
#include <QUrlQuery>

namespace qv::auth0 {
namespace {

using qv::test::pumpUntil;
using qv::test::runTask;

QString idTokenWithNonce(const QString &nonce)
{
    const QByteArray payload = QByteArray(R"({"iss":"https://tenant/","aud":"app","sub":"auth0|dev","nonce":")")
                               + nonce.toUtf8() + "\"}";
    return QStringLiteral("e30.%1.sig").arg(
        QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
}

// The browser coming back to the redirect address with `query`; the status it got.
QCoro::Task<int> comeBack(QUrl redirect, QUrlQuery query)
{
    QNetworkAccessManager network;
    redirect.setQuery(query);
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(redirect)));
    co_await reply.get();
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

class WebAuthTest : public testing::Test {
protected:
    WebAuthTest()
    {
        web = std::make_unique<WebAuth>(api, manager, [this](const QUrl &url) {
            opened.append(url);
            return true;
        });
    }

    QUrlQuery openedQuery(int index = -1) const
    {
        return QUrlQuery(opened.at(index < 0 ? opened.size() - 1 : index));
    }
    QString item(const QString &name, int index = -1) const
    {
        return openedQuery(index).queryItemValue(name, QUrl::FullyDecoded);
    }
    QUrl redirect(int index = -1) const { return QUrl(item(QStringLiteral("redirect_uri"), index)); }

    template <typename T>
    WebAuthError failureOf(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task));
        } catch (const WebAuthError &error) {
            return error;
        }
        ADD_FAILURE() << "no WebAuthError";
        return WebAuthError(QString(), QString(), false);
    }

    FakeClock clock;
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<test::FakeAuthenticationApi> api = std::make_shared<test::FakeAuthenticationApi>(clock);
    std::shared_ptr<CredentialsManager> manager = std::make_shared<CredentialsManager>(store, api, clock);
    QList<QUrl> opened;
    std::unique_ptr<WebAuth> web;
};

WebLoginOptions localOptions()
{
    WebLoginOptions options;
    options.audience = QStringLiteral("https://api.example");
    options.parameters.insert(QStringLiteral("connection"), QStringLiteral("Username-Password-Authentication"));
    return options;
}

TEST_F(WebAuthTest, LoginRunsCodeWithPkceThroughTheLoopbackAndStoresTheCredentials)
{
    QCoro::Task<Credentials> login = web->login(localOptions());
    ASSERT_EQ(opened.size(), 1);
    const QUrl authorize = opened.front();
    EXPECT_EQ(authorize.toString(QUrl::RemoveQuery), u"https://tenant/authorize");
    EXPECT_EQ(item(QStringLiteral("response_type")), u"code");
    EXPECT_EQ(item(QStringLiteral("client_id")), u"app");
    EXPECT_EQ(item(QStringLiteral("code_challenge_method")), u"S256");
    EXPECT_EQ(item(QStringLiteral("prompt")), u"login");
    EXPECT_EQ(item(QStringLiteral("scope")), u"openid profile email offline_access");
    EXPECT_EQ(item(QStringLiteral("audience")), u"https://api.example");
    EXPECT_EQ(item(QStringLiteral("connection")), u"Username-Password-Authentication");
    EXPECT_GE(item(QStringLiteral("state")).size(), 43);
    EXPECT_GE(item(QStringLiteral("nonce")).size(), 43);
    EXPECT_EQ(redirect().scheme(), u"http");
    EXPECT_EQ(redirect().host(), u"127.0.0.1");
    EXPECT_GT(redirect().port(), 0);
    EXPECT_EQ(redirect().path(), u"/callback");

    api->exchangeAnswer = test::credentialsFor(QStringLiteral("auth0|dev"), QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + 3600, QTimeZone::utc()),
                                               QStringLiteral("r1"));
    api->exchangeAnswer.idToken = idTokenWithNonce(item(QStringLiteral("nonce")));
    QUrlQuery back;
    back.addQueryItem(QStringLiteral("code"), QStringLiteral("the-code"));
    back.addQueryItem(QStringLiteral("state"), item(QStringLiteral("state")));
    EXPECT_EQ(runTask(comeBack(redirect(), back)), 200);

    const Credentials credentials = runTask(std::move(login));
    EXPECT_EQ(credentials, api->exchangeAnswer);
    ASSERT_EQ(api->exchanges.size(), 1u);
    EXPECT_EQ(api->exchanges[0].code, u"the-code");
    EXPECT_EQ(Pkce::challengeOf(api->exchanges[0].verifier.toLatin1()),
              item(QStringLiteral("code_challenge")).toLatin1());
    EXPECT_EQ(api->exchanges[0].redirectUri, redirect().toString());
    EXPECT_EQ(runTask(manager->stored()), credentials);
}

TEST_F(WebAuthTest, RedirectsThatDoNotMatchTheLoginAreRefused)
{
    struct Case {
        const char *name;
        bool keepState;
        QString error;
        const char *code;
    };
    const Case cases[] = {
        {"another state", false, QString(), WebAuthError::kStateMismatch},
        {"an error of the page", true, QStringLiteral("access_denied"), "access_denied"},
    };
    for (const Case &c : cases) {
        QCoro::Task<Credentials> login = web->login(localOptions());
        QUrlQuery back;
        back.addQueryItem(QStringLiteral("state"), c.keepState ? item(QStringLiteral("state")) : QStringLiteral("forged"));
        if (c.error.isEmpty()) {
            back.addQueryItem(QStringLiteral("code"), QStringLiteral("stolen-code"));
        } else {
            back.addQueryItem(QStringLiteral("error"), c.error);
        }
        runTask(comeBack(redirect(), back));
        const WebAuthError error = failureOf(std::move(login));
        EXPECT_EQ(error.code(), QString::fromLatin1(c.code)) << c.name;
        EXPECT_FALSE(error.isRetryable()) << c.name;
    }
    EXPECT_TRUE(api->exchanges.empty());
    EXPECT_TRUE(store->values().isEmpty());
}

TEST_F(WebAuthTest, AnIdTokenForAnotherLoginIsRefused)
{
    QCoro::Task<Credentials> login = web->login(localOptions());
    api->exchangeAnswer = test::credentialsFor(QStringLiteral("auth0|dev"), QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + 3600, QTimeZone::utc()),
                                               QStringLiteral("r1"));
    api->exchangeAnswer.idToken = idTokenWithNonce(QStringLiteral("replayed"));
    QUrlQuery back;
    back.addQueryItem(QStringLiteral("code"), QStringLiteral("c"));
    back.addQueryItem(QStringLiteral("state"), item(QStringLiteral("state")));
    runTask(comeBack(redirect(), back));
    EXPECT_EQ(failureOf(std::move(login)).code(), QString::fromLatin1(WebAuthError::kIdTokenInvalid));
    EXPECT_TRUE(store->values().isEmpty());
}

TEST_F(WebAuthTest, ANewLoginEndsTheAbandonedOne)
{
    QCoro::Task<Credentials> first = web->login(localOptions());
    const QUrl firstRedirect = redirect();
    QCoro::Task<Credentials> second = web->login(localOptions());
    ASSERT_EQ(opened.size(), 2);
    EXPECT_NE(item(QStringLiteral("state"), 0), item(QStringLiteral("state"), 1));

    EXPECT_EQ(failureOf(std::move(first)).code(), QString::fromLatin1(WebAuthError::kCancelled));
    // The abandoned login's listener is closed: its redirect goes nowhere.
    QUrlQuery back;
    back.addQueryItem(QStringLiteral("code"), QStringLiteral("c"));
    back.addQueryItem(QStringLiteral("state"), item(QStringLiteral("state"), 0));
    EXPECT_EQ(runTask(comeBack(firstRedirect, back)), 0);

    web.reset();
    EXPECT_EQ(failureOf(std::move(second)).code(), QString::fromLatin1(WebAuthError::kCancelled));
}

TEST_F(WebAuthTest, WithoutABrowserTheAddressIsPrintedAndTheLoginStillWaits)
{
    WebAuth headless(api, manager, [](const QUrl &) { return false; });
    QCoro::Task<Credentials> login = headless.login(localOptions());
    ASSERT_TRUE(headless.pendingAuthorizeUrl());
    const QUrlQuery query(*headless.pendingAuthorizeUrl());
    api->exchangeAnswer = test::credentialsFor(QStringLiteral("auth0|dev"), QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + 3600, QTimeZone::utc()),
                                               QStringLiteral("r1"));
    api->exchangeAnswer.idToken = idTokenWithNonce(query.queryItemValue(QStringLiteral("nonce"), QUrl::FullyDecoded));
    QUrlQuery back;
    back.addQueryItem(QStringLiteral("code"), QStringLiteral("c"));
    back.addQueryItem(QStringLiteral("state"), query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded));
    runTask(comeBack(QUrl(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)), back));
    EXPECT_EQ(runTask(std::move(login)).profile.sub, u"auth0|dev");
}

} // namespace
} // namespace qv::auth0

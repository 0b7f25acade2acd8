#pragma once

#include "packages/auth0_client/authentication_api.h"
#include "packages/auth0_client/credentials.h"

#include <qcoro/qcorotask.h>

#include <QMap>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace qv::auth0 {

class CredentialsManager;
class LoopbackRedirect;

// How the browser comes back to the app. Both modes return through the loopback
// redirect on 127.0.0.1: the mode only tells which address form a platform with
// universal links or URL schemes would register, and that form does not exist here.
enum class CallbackMode { https, customScheme };

struct WebLoginOptions {
    std::optional<QString> audience;
    // Extra authorize parameters ("connection", ...).
    QMap<QString, QString> parameters;
    QStringList scopes{QStringLiteral("openid"), QStringLiteral("profile"), QStringLiteral("email"),
                       QStringLiteral("offline_access")};
    CallbackMode callbackMode = CallbackMode::https;
};

// The browser login: authorization code with PKCE (S256), a random state and a nonce,
// on the service's authorize page in the system browser, back through a loopback
// redirect. The page is asked to show the login form every time (prompt=login), so a
// browser session left from an earlier user never signs the next one in. The new
// credentials go to the credentials manager before they are returned.
class WebAuth {
public:
    // Opens an address in the system browser; false when nothing opened it.
    using UrlOpener = std::function<bool(const QUrl &)>;

    WebAuth(std::shared_ptr<AuthenticationApi> api, std::shared_ptr<CredentialsManager> manager, UrlOpener opener);
    ~WebAuth();

    // WebAuthError for a left, refused or mismatching login (code and retryable flag);
    // AuthenticationApiError from the code exchange. A login started while another
    // waits ends the earlier one with WebAuthError::kCancelled.
    QCoro::Task<Credentials> login(WebLoginOptions options);

    // The authorize address of the login that waits, for tests and for printing.
    std::optional<QUrl> pendingAuthorizeUrl() const;

private:
    struct Attempt;

    std::shared_ptr<AuthenticationApi> _api;
    std::shared_ptr<CredentialsManager> _manager;
    UrlOpener _opener;
    std::shared_ptr<Attempt> _current;
};

} // namespace qv::auth0

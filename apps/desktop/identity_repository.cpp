#include "apps/desktop/identity_repository.h"

#include "apps/desktop/app_context.h"
#include "apps/desktop/services/frame_services.h"
#include "apps/desktop/services/sentry_service.h"
#include "packages/common/utils/environment_file.h"
#include "runtime/core/error.h"

namespace qv {

namespace {

class SignInUnavailableError : public Error {
public:
    SignInUnavailableError() : Error("Signing in through the identity service is not part of this build yet.") {}
};

// Stands in until the identity service's client joins the app: nobody is signed in,
// and a login fails with a clear error.
class UnavailableIdentityRepository final : public AuthenticationRepository {
public:
    QCoro::Task<bool> initialize() override { co_return false; }
    QCoro::Task<bool> login() override
    {
        throw SignInUnavailableError();
        co_return false;
    }
    void cancelLogin() override {}
    QCoro::Task<void> logout() override { co_return; }
    QCoro::Task<QString> getCurrentUserId() override
    {
        throw SignInUnavailableError();
        co_return QString();
    }
    QCoro::Task<QMap<QString, QString>> getCurrentUserAttributes() override
    {
        throw SignInUnavailableError();
        co_return QMap<QString, QString>();
    }
    Stream<std::monostate> sessionInvalidated() const override { return _invalidated.stream(); }
    std::optional<QString> webAuthErrorCode(std::exception_ptr) const override { return std::nullopt; }

private:
    StreamController<std::monostate> _invalidated = StreamController<std::monostate>::broadcast();
};

} // namespace

std::shared_ptr<AuthenticationRepository> createIdentityRepository(AppContext &context)
{
    // The identity service is configured by the environment file; reading a key before
    // the file is loaded fails here, as building the real repository does.
    context.frame().environment().value(QStringLiteral("AUTH0_DOMAIN"));
    return std::make_shared<UnavailableIdentityRepository>();
}

QCoro::Task<void> SentryCrashReportUser::setUser(QString userId, std::optional<QString> email)
{
    if (const std::shared_ptr<SentryService> sentry = _sentry.lock()) {
        co_await sentry->setUser(std::move(userId), std::move(email));
    }
}

QCoro::Task<void> SentryCrashReportUser::clearUser()
{
    if (const std::shared_ptr<SentryService> sentry = _sentry.lock()) {
        co_await sentry->clearUser();
    }
}

} // namespace qv

#include "packages/common/features/authentication/bloc/authentication_cubit.h"

#include "runtime/async/spawn.h"

#include <stdexcept>

namespace qv {

QString toString(AuthenticationStatus status)
{
    switch (status) {
    case AuthenticationStatus::initial:
        return QStringLiteral("AuthenticationStatus.initial");
    case AuthenticationStatus::loading:
        return QStringLiteral("AuthenticationStatus.loading");
    case AuthenticationStatus::loggingIn:
        return QStringLiteral("AuthenticationStatus.loggingIn");
    case AuthenticationStatus::authenticated:
        return QStringLiteral("AuthenticationStatus.authenticated");
    case AuthenticationStatus::unauthenticated:
        return QStringLiteral("AuthenticationStatus.unauthenticated");
    case AuthenticationStatus::error:
        return QStringLiteral("AuthenticationStatus.error");
    }
    return {};
}

AuthenticationCubit::AuthenticationCubit(AuthenticationRepository &repository, CrashReportUser &crashReportUser,
                                         CubitObserver *observer, std::weak_ptr<ErrorReporter> errors)
    : Cubit(AuthenticationState{}, observer),
      _repository(repository),
      _crashReportUser(crashReportUser),
      _errors(std::move(errors))
{
    _sessionInvalidatedSubscription = _repository.sessionInvalidated().listen([this](const std::monostate &) {
        // From any status: a dead session always ends at the login view, which says so;
        // a signed-in one once what it still runs has ended.
        if (isClosed() || _sessionEnding) {
            return;
        }
        if (_sessionEndHold && state().status == AuthenticationStatus::authenticated) {
            _sessionEnding = true;
            spawn(endSessionAfterHold(_sessionEndHold), _errors, QStringLiteral("AuthenticationCubit"));
            return;
        }
        change(AuthenticationStatus::unauthenticated, true);
    });
}

AuthenticationCubit::~AuthenticationCubit()
{
    *_alive = false;
}

QCoro::Task<void> AuthenticationCubit::endSessionAfterHold(SessionEndHold hold)
{
    const std::shared_ptr<bool> alive = _alive;
    std::exception_ptr failure;
    try {
        co_await hold();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        co_return;
    }
    _sessionEnding = false;
    if (failure) {
        addError(failure);
    }
    // A sign-out meanwhile has left already, without the notice.
    if (!isClosed() && state().status == AuthenticationStatus::authenticated) {
        change(AuthenticationStatus::unauthenticated, true);
    }
}

QCoro::Task<void> AuthenticationCubit::initialize()
{
    const std::shared_ptr<bool> alive = _alive;
    change(AuthenticationStatus::loading);
    std::optional<bool> hasCredentials;
    std::exception_ptr failure;
    try {
        hasCredentials = co_await _repository.initialize();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive || isClosed()) {
        co_return;
    }
    if (failure) {
        addError(failure);
        change(AuthenticationStatus::error);
        co_return;
    }
    change(*hasCredentials ? AuthenticationStatus::authenticated : AuthenticationStatus::unauthenticated);
}

QCoro::Task<void> AuthenticationCubit::login()
{
    const std::shared_ptr<bool> alive = _alive;
    const quint64 attempt = ++_loginAttempts;
    change(AuthenticationStatus::loggingIn);
    std::optional<bool> hasCredentials;
    std::exception_ptr failure;
    try {
        hasCredentials = co_await _repository.login();
    } catch (...) {
        failure = std::current_exception();
    }
    // A login that was cancelled, or overtaken by an invalidated session, is left alone.
    if (!*alive || !canCompleteCredentialsLogin(attempt)) {
        co_return;
    }
    if (failure) {
        addError(failure);
        change(AuthenticationStatus::unauthenticated);
        co_return;
    }
    change(*hasCredentials ? AuthenticationStatus::authenticated : AuthenticationStatus::unauthenticated);
}

void AuthenticationCubit::cancelLogin()
{
    _repository.cancelLogin();
    if (!isClosed() && state().status == AuthenticationStatus::loggingIn) {
        change(AuthenticationStatus::unauthenticated);
    }
}

QCoro::Task<void> AuthenticationCubit::logout()
{
    const std::shared_ptr<bool> alive = _alive;
    change(AuthenticationStatus::loading);
    std::exception_ptr failure;
    try {
        co_await _repository.logout();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive || isClosed()) {
        co_return;
    }
    if (failure) {
        addError(failure);
        change(AuthenticationStatus::error);
        co_return;
    }
    change(AuthenticationStatus::unauthenticated);
}

QCoro::Task<void> AuthenticationCubit::close()
{
    _sessionInvalidatedSubscription.cancel();
    co_await Cubit::close();
}

void AuthenticationCubit::addError(std::exception_ptr error)
{
    if (const std::optional<QString> code = _repository.webAuthErrorCode(error)) {
        if (*code == QLatin1StringView(kUserCancelledCode) || *code == QLatin1StringView(kAuthenticationCanceledCode)) {
            return;
        }
    }
    Cubit::addError(error);
}

bool AuthenticationCubit::canCompleteCredentialsLogin(quint64 attempt) const
{
    // A cancelled login ends late (the browser flow goes on, or a newer login cancels
    // it); by then another login may be running, whose status it must not end.
    return !isClosed() && state().status == AuthenticationStatus::loggingIn && attempt == _loginAttempts;
}

void AuthenticationCubit::change(AuthenticationStatus status, bool sessionEnded)
{
    const AuthenticationStatus from = state().status;
    emit(state().copyWith(status, sessionEnded));
    if (from != status) {
        onChange(from, status);
    }
}

void AuthenticationCubit::onChange(AuthenticationStatus, AuthenticationStatus to)
{
    if (to == AuthenticationStatus::authenticated) {
        spawn(identifyUser(), _errors, QStringLiteral("AuthenticationCubit"));
    } else if (to == AuthenticationStatus::unauthenticated) {
        spawn(_crashReportUser.clearUser(), _errors, QStringLiteral("AuthenticationCubit"));
    }
}

QCoro::Task<void> AuthenticationCubit::identifyUser()
{
    const std::shared_ptr<bool> alive = _alive;
    std::exception_ptr failure;
    try {
        const QString userId = co_await _repository.getCurrentUserId();
        const QMap<QString, QString> attributes = co_await _repository.getCurrentUserAttributes();
        if (!*alive || state().status != AuthenticationStatus::authenticated) {
            co_return;
        }
        std::optional<QString> email;
        if (attributes.contains(QStringLiteral("email"))) {
            email = attributes.value(QStringLiteral("email"));
        }
        co_await _crashReportUser.setUser(userId, email);
    } catch (const std::logic_error &) {
        // A programming error is not a failure of identifying the user: it goes on up.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !*alive || state().status != AuthenticationStatus::authenticated) {
        co_return;
    }
    addError(failure);
    co_await _crashReportUser.clearUser();
}

} // namespace qv

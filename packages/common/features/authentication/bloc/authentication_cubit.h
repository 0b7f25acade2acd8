#pragma once

#include "packages/common/features/authentication/bloc/authentication_repository.h"
#include "runtime/async/cubit.h"

#include <functional>
#include <memory>

namespace qv {

class ErrorReporter;

enum class AuthenticationStatus { initial, loading, loggingIn, authenticated, unauthenticated, error };

// "AuthenticationStatus." followed by the value's name.
QString toString(AuthenticationStatus status);

struct AuthenticationState {
    AuthenticationStatus status = AuthenticationStatus::initial;
    // The back end ended the session (it refused it): the login view says so until the
    // status next changes.
    bool sessionEnded = false;

    AuthenticationState copyWith(std::optional<AuthenticationStatus> newStatus,
                                 std::optional<bool> newSessionEnded = std::nullopt) const
    {
        return {newStatus.value_or(status), newSessionEnded.value_or(sessionEnded)};
    }
    friend bool operator==(const AuthenticationState &, const AuthenticationState &) = default;
};

// The one way of logging in: in the system browser through the identity service.
enum class AuthenticationLoginMode { credentials };

// Who is signed in, for the whole life of the main window: reads the stored session,
// runs and abandons browser logins, signs out, and follows an invalidated session back
// to the login view. Keeps crash reports tagged with the signed-in user.
class AuthenticationCubit final : public Cubit<AuthenticationState> {
public:
    // The codes of a web login the user called off; such failures are never reported.
    static constexpr const char *kUserCancelledCode = "USER_CANCELLED";
    static constexpr const char *kAuthenticationCanceledCode = "a0.authentication_canceled";

    // `errors` takes the failures of work this holder starts and nobody awaits.
    AuthenticationCubit(AuthenticationRepository &repository, CrashReportUser &crashReportUser,
                        CubitObserver *observer, std::weak_ptr<ErrorReporter> errors);
    ~AuthenticationCubit() override;

    AuthenticationLoginMode loginMode() const { return AuthenticationLoginMode::credentials; }

    QCoro::Task<void> initialize();
    QCoro::Task<void> login();
    // Leaves a running login behind: its later result is ignored. Nothing otherwise.
    void cancelLogin();
    QCoro::Task<void> logout();
    QCoro::Task<void> close() override;

    // Drops user-cancelled logins; reports every other failure to the observer.
    void addError(std::exception_ptr error);

    // What an ended session's way back to the login view waits for while a user is
    // signed in (the dictation still running, so that its words are not lost with the
    // signed-in views); it bounds its own wait. The latest one set counts; empty: none.
    using SessionEndHold = std::function<QCoro::Task<void>()>;
    void setSessionEndHold(SessionEndHold hold) { _sessionEndHold = std::move(hold); }

private:
    // Any change but an ended session's clears its notice.
    void change(AuthenticationStatus status, bool sessionEnded = false);
    void onChange(AuthenticationStatus from, AuthenticationStatus to);
    QCoro::Task<void> endSessionAfterHold(SessionEndHold hold);
    QCoro::Task<void> identifyUser();
    // True while the holder is open, the status is still loggingIn and `attempt` is the latest login.
    bool canCompleteCredentialsLogin(quint64 attempt) const;

    AuthenticationRepository &_repository;
    CrashReportUser &_crashReportUser;
    std::weak_ptr<ErrorReporter> _errors;
    StreamSubscription _sessionInvalidatedSubscription;
    quint64 _loginAttempts = 0;
    SessionEndHold _sessionEndHold;
    // An ended session waits for its hold.
    bool _sessionEnding = false;
    // Tells work that resumes after the holder is gone not to touch it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

#pragma once

#include "runtime/async/stream.h"

#include <qcoro/qcorotask.h>

#include <QMap>
#include <QString>

#include <exception>
#include <optional>
#include <variant>

namespace qv {

// What the sign-in state holder needs of the process's identity repository: the
// stored session, the browser login, sign-out, who is signed in, and the news that
// the stored session became unusable.
class AuthenticationRepository {
public:
    virtual ~AuthenticationRepository() = default;

    // Whether usable credentials are stored; opens no browser.
    virtual QCoro::Task<bool> initialize() = 0;
    // The interactive login in the system browser; whether credentials came back.
    virtual QCoro::Task<bool> login() = 0;
    // Abandons a running login at this level; the browser flow itself goes on.
    virtual void cancelLogin() = 0;
    // Signs out; never fails on its own account.
    virtual QCoro::Task<void> logout() = 0;
    // The identity subject of the stored credentials.
    virtual QCoro::Task<QString> getCurrentUserId() = 0;
    // {"sub"} plus "email", "name" and "nickname" where the profile has them.
    virtual QCoro::Task<QMap<QString, QString>> getCurrentUserAttributes() = 0;
    // Broadcast; announces that the stored session can no longer be used.
    virtual Stream<std::monostate> sessionInvalidated() const = 0;
    // The identity service's code of a web-authentication failure, or nothing when
    // `error` is no such failure.
    virtual std::optional<QString> webAuthErrorCode(std::exception_ptr error) const = 0;
};

// Whose session crash reports belong to.
class CrashReportUser {
public:
    virtual ~CrashReportUser() = default;
    virtual QCoro::Task<void> setUser(QString userId, std::optional<QString> email) = 0;
    virtual QCoro::Task<void> clearUser() = 0;
};

} // namespace qv

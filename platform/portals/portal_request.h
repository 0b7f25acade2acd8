#pragma once

#include "runtime/async/clock.h"
#include "runtime/core/error.h"

#include <qcoro/qcorotask.h>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>

namespace qv::platform {

// A desktop portal refused, failed or did not answer. `what()` is a fixed English sentence
// naming the call; the user's text never appears in it.
class PortalError : public Error {
public:
    using Error::Error;
};

inline const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");

// How a portal request ended (the Response signal's first argument).
enum class PortalResponse : uint {
    Success = 0,
    Cancelled = 1, // the user said no
    Other = 2,     // the portal or its back end failed
};

struct PortalAnswer {
    PortalResponse response = PortalResponse::Other;
    QVariantMap results;
};

// How long a portal has to answer a request that shows no dialog.
inline constexpr std::chrono::seconds kPortalAnswerLimit{10};

// Calls `method` of `interface` on the desktop portal with `arguments`, the last of which
// is the options map: a handle token is added to it, and the Request object's Response is
// awaited (subscribed before the call, so an early answer is not missed). PortalError when
// the call fails or no Response arrives within `limit`; a Response other than success is
// returned as it is.
QCoro::Task<PortalAnswer> callPortalRequest(QDBusConnection connection, QString interface, QString method,
                                            QVariantList arguments, Clock &clock,
                                            std::chrono::milliseconds limit = kPortalAnswerLimit);

// The version the portal announces for `interface`; 0 when it has none (or no portal runs).
QCoro::Task<uint> portalInterfaceVersion(QDBusConnection connection, QString interface);

// The session handle of a CreateSession answer: a string by the portals' word, an object
// path from some back ends; empty when there is none.
QString portalSessionHandle(const QVariantMap &results);

// A token for a request or session handle: unique within this process, as the portal wants.
QString newPortalToken(const char *prefix);

namespace detail {

// Receives the Response of one request and hands it to the one coroutine that waits.
class PortalResponseSlot : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool answered() const { return _answered; }
    const PortalAnswer &answer() const { return _answer; }
    void settle(PortalAnswer answer);
    void setWaiter(std::coroutine_handle<> waiter) { _waiter = waiter; }

public slots:
    void response(uint code, const QVariantMap &results);

private:
    bool _answered = false;
    PortalAnswer _answer;
    std::coroutine_handle<> _waiter;
};

} // namespace detail

} // namespace qv::platform

#include "portal_request.h"

#include "runtime/core/later_turn.h"

#include <qcoro/qcorodbuspendingcall.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <atomic>
#include <memory>

namespace qv::platform {

namespace detail {

void PortalResponseSlot::response(uint code, const QVariantMap &results)
{
    settle({code <= uint(PortalResponse::Other) ? PortalResponse(code) : PortalResponse::Other, results});
}

void PortalResponseSlot::settle(PortalAnswer answer)
{
    if (_answered) {
        return;
    }
    _answered = true;
    _answer = std::move(answer);
    if (auto waiter = std::exchange(_waiter, {})) {
        // From the event loop, never from inside the D-Bus dispatch or a timer's callback.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
}

struct ResponseAwaiter {
    PortalResponseSlot &slot;
    bool await_ready() const noexcept { return slot.answered(); }
    void await_suspend(std::coroutine_handle<> handle) { slot.setWaiter(handle); }
    void await_resume() const noexcept {}
};

// Ends the subscription to a request's Response when the call is over.
struct ResponseSubscription {
    QDBusConnection connection;
    QString path;
    QObject *slot;
    ~ResponseSubscription()
    {
        connection.disconnect(QString(), path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"),
                              slot, SLOT(response(uint, QVariantMap)));
    }
};

} // namespace detail

QString portalSessionHandle(const QVariantMap &results)
{
    const QVariant handle = results.value(QStringLiteral("session_handle"));
    if (handle.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
        return handle.value<QDBusObjectPath>().path();
    }
    return handle.toString();
}

QString newPortalToken(const char *prefix)
{
    static std::atomic<quint64> counter{0};
    return QStringLiteral("quorvane_%1_%2_%3")
        .arg(QLatin1String(prefix))
        .arg(QCoreApplication::applicationPid())
        .arg(++counter);
}

QCoro::Task<PortalAnswer> callPortalRequest(QDBusConnection connection, QString interface, QString method,
                                            QVariantList arguments, Clock &clock, std::chrono::milliseconds limit)
{
    const QString token = newPortalToken("request");
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);

    // The request's object path is known before the call: the caller's unique name
    // without its colon, dots as underscores, and the token.
    QString sender = connection.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString requestPath = kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;

    auto slot = std::make_unique<detail::PortalResponseSlot>();
    const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
    if (!connection.connect(QString(), requestPath, requestInterface, QStringLiteral("Response"), slot.get(),
                            SLOT(response(uint, QVariantMap)))) {
        throw PortalError("The desktop portal's answer could not be subscribed to.");
    }
    const detail::ResponseSubscription subscription{connection, requestPath, slot.get()};

    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, interface, method);
    call.setArguments(arguments);
    QDBusPendingCall pending = connection.asyncCall(call, int(limit.count()));
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        throw PortalError(QStringLiteral("The desktop portal refused %1.%2: %3")
                              .arg(interface, method, reply.errorName())
                              .toStdString());
    }
    // The portal may hand back another path than the one predicted (older portals did);
    // the subscription above then never fires and the bound below ends the wait.
    Timer bound = clock.oneShot(limit, [raw = slot.get()] { raw->settle({PortalResponse::Other, {{QStringLiteral("quorvane-timeout"), true}}}); });
    detail::ResponseAwaiter awaiter{*slot};
    co_await awaiter;
    bound.cancel();
    PortalAnswer answer = slot->answer();
    if (answer.results.contains(QStringLiteral("quorvane-timeout"))) {
        throw PortalError(QStringLiteral("The desktop portal did not answer %1.%2 in time.").arg(interface, method).toStdString());
    }
    co_return answer;
}

QCoro::Task<uint> portalInterfaceVersion(QDBusConnection connection, QString interface)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call.setArguments({interface, QStringLiteral("version")});
    QDBusPendingCall pending = connection.asyncCall(call, int(std::chrono::milliseconds(kPortalAnswerLimit).count()));
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        co_return 0u;
    }
    const uint version = reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
    co_return version;
}

} // namespace qv::platform

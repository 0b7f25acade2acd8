#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class ErrorReporter;

// One end of a message pipe between the app and the native host of a UI instance
// (or the inbox of an instance for window-to-window messages). A message sent on
// one end reaches the handler registered for its channel on the other end, always
// on a later event-loop turn; the reply travels back the same way. The two sides
// share nothing but bytes: a handler that throws reaches the sender as a new
// PlatformException carrying only the failure's code, message and details.
class BinaryMessenger : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<QByteArray>(QByteArray)>;

    explicit BinaryMessenger(QObject *parent = nullptr);
    ~BinaryMessenger() override;

    // Connects two ends so that each one's send reaches the other's handlers.
    static void link(BinaryMessenger &a, BinaryMessenger &b);

    // The reply of the peer's handler, or nullopt when nobody listens on `channel` there.
    QCoro::Task<std::optional<QByteArray>> send(QString channel, QByteArray message);

    // Registers the handler of `channel` on this end, replacing any earlier one;
    // an empty handler removes it. Returns a token that clearMessageHandler accepts,
    // so an owner can remove its own handler without removing a successor's.
    quint64 setMessageHandler(const QString &channel, Handler handler);
    void clearMessageHandler(const QString &channel, quint64 token);
    bool hasMessageHandler(const QString &channel) const;

    // Where the channels on this end report the failures of work nobody awaits (event
    // deliveries, listen and cancel calls). Held weakly: empty or gone, they are logged.
    void setErrorReporter(std::weak_ptr<ErrorReporter> reporter);
    std::weak_ptr<ErrorReporter> errorReporter() const;

    // Delivers to `target`'s handler on a later turn (used for the peer and for window inboxes).
    static QCoro::Task<std::optional<QByteArray>> deliver(QPointer<BinaryMessenger> target, QString channel, QByteArray message);

private:
    struct Entry {
        Handler handler;
        quint64 token = 0;
    };

    QPointer<BinaryMessenger> _peer;
    QHash<QString, Entry> _handlers;
    quint64 _nextToken = 1;
    std::weak_ptr<ErrorReporter> _reporter;
};

// A named channel on one messenger end: its handler registration (removed when the
// endpoint goes away, unless a later registration replaced it) and its requests.
//
// Lifetimes of calls. Every channel object (MethodChannel, MessageChannel, EventChannel,
// WindowMethodChannel) makes its calls through an endpoint it owns, and a call belongs
// to that object. When the object is destroyed while its call is pending, the call ends
// on a later turn with ChannelClosed and its reply is dropped whenever it comes; nothing
// in the channel layer touches the destroyed object again. Every other outcome (a reply,
// an error answer, a failure found before sending) also arrives on a later turn, and only
// while the object still exists. So a member coroutine awaiting a call on a channel that
// its object owns may use `this` after the call gave it a value or a channel failure other
// than ChannelClosed: the object was alive when it resumed. On ChannelClosed the object
// is gone: let it propagate, or catch it and leave without touching a member.
class ChannelEndpoint {
public:
    ChannelEndpoint(QString name, BinaryMessenger &messenger);
    ~ChannelEndpoint();
    ChannelEndpoint(const ChannelEndpoint &) = delete;
    ChannelEndpoint &operator=(const ChannelEndpoint &) = delete;

    const QString &name() const { return _name; }
    // The endpoint's own messenger end; null once it is gone.
    BinaryMessenger *messenger() const { return _messenger; }

    // An empty handler removes this endpoint's handler.
    void setHandler(BinaryMessenger::Handler handler);
    // The other side's reply; throws MissingHandler when nobody listens there (or this
    // end's messenger is gone) and ChannelClosed when this endpoint goes first.
    QCoro::Task<QByteArray> request(QByteArray message) const;
    // The reply of `target`'s handler of this endpoint's channel (window inboxes).
    QCoro::Task<QByteArray> requestAt(QPointer<BinaryMessenger> target, QByteArray message) const;
    // A call that failed before it could be sent: throws `error` on a later turn, like any
    // answer (ChannelClosed instead when this endpoint goes first).
    QCoro::Task<QByteArray> failLater(std::exception_ptr error) const;

private:
    struct PendingCall;

    std::shared_ptr<PendingCall> track() const;
    QCoro::Task<QByteArray> awaitReply(std::shared_ptr<PendingCall> call) const;

    QString _name;
    QPointer<BinaryMessenger> _messenger;
    quint64 _token = 0;
    mutable std::vector<std::weak_ptr<PendingCall>> _pending;
};

} // namespace qv

#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace qv {

// One end of a message pipe between the app and the native host of a UI instance
// (or the inbox of an instance for window-to-window messages). A message sent on
// one end reaches the handler registered for its channel on the other end, always
// on a later event-loop turn; the reply travels back the same way. The two sides
// share nothing but bytes.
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
};

// A named channel on one messenger end: its handler registration (removed when the
// endpoint goes away, unless a later registration replaced it) and its requests.
class ChannelEndpoint {
public:
    ChannelEndpoint(QString name, BinaryMessenger &messenger);
    ~ChannelEndpoint();
    ChannelEndpoint(const ChannelEndpoint &) = delete;
    ChannelEndpoint &operator=(const ChannelEndpoint &) = delete;

    const QString &name() const { return _name; }

    // An empty handler removes this endpoint's handler.
    void setHandler(BinaryMessenger::Handler handler);
    // The other side's reply; throws MissingHandler when nobody listens there.
    QCoro::Task<QByteArray> request(QByteArray message) const;

private:
    QString _name;
    QPointer<BinaryMessenger> _messenger;
    quint64 _token = 0;
};

} // namespace qv

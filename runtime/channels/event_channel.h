#pragma once

#include "runtime/async/stream.h"
#include "runtime/channels/method_channel.h"

#include <QCborValue>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

namespace qv {

// Where a stream handler sends its events; they reach the listening side on later turns.
class EventSink {
public:
    EventSink(QPointer<BinaryMessenger> messenger, QString channel);

    void success(const QCborValue &event);
    void error(const QString &code, const QString &message, const QCborValue &details = {});
    // No event is sent after the end.
    void endOfStream();
    // False after the end, once the listening side cancelled, and once the serving channel is gone.
    bool isActive() const { return _active; }

private:
    friend class EventChannel;
    void send(QByteArray message);

    QPointer<BinaryMessenger> _messenger;
    QString _channel;
    bool _active = true;
};

// The producing side of an event channel. onListen may throw PlatformException to refuse.
class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    virtual void onListen(const QCborValue &arguments, std::shared_ptr<EventSink> sink) = 0;
    virtual void onCancel(const QCborValue &arguments) = 0;
};

// A stream of values from the other side of a messenger. The first listener of a
// stream sends "listen" (once, however many listeners join), the last one to leave
// sends "cancel"; events travel as reply envelopes on the channel, an empty message
// ends the stream, and an ended stream never starts its producer again.
//
// A stream lives as long as its handles and listeners, independently of this object.
// Destroying the EventChannel cancels every producer it listens to and ends its streams
// (their listeners get done); when it serves, the listening side's stream ends too.
class EventChannel {
public:
    EventChannel(QString name, BinaryMessenger &messenger);
    ~EventChannel();
    EventChannel(const EventChannel &) = delete;
    EventChannel &operator=(const EventChannel &) = delete;

    // Errors of the other side (a refused listen among them) arrive as PlatformException;
    // listener failures and unhandled errors go to the messenger's error reporter.
    Stream<QCborValue> receiveBroadcastStream(QCborValue arguments = {});

    // Serves "listen" and "cancel" from the other side; an empty handler stops serving.
    // A listen while a session runs restarts it: the handler sees cancel, then listen.
    void setStreamHandler(std::shared_ptr<StreamHandler> handler);

private:
    struct Receiver;
    struct Serving;

    QString _name;
    QPointer<BinaryMessenger> _messenger;
    std::vector<std::weak_ptr<Receiver>> _receivers;
    std::shared_ptr<Serving> _serving;
};

} // namespace qv

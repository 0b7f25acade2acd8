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

// A stream of values from the other side of a messenger. The first listener of the
// stream sends "listen", the last one to leave sends "cancel"; events travel as reply
// envelopes on the channel, an empty message ends the stream.
class EventChannel {
public:
    EventChannel(QString name, BinaryMessenger &messenger);
    ~EventChannel();
    EventChannel(const EventChannel &) = delete;
    EventChannel &operator=(const EventChannel &) = delete;

    // Errors of the other side (a refused listen among them) arrive as PlatformException.
    Stream<QCborValue> receiveBroadcastStream(QCborValue arguments = {});

    // Serves "listen" and "cancel" from the other side; an empty handler stops serving.
    void setStreamHandler(std::shared_ptr<StreamHandler> handler);

private:
    struct Receiver;

    QString _name;
    QPointer<BinaryMessenger> _messenger;
    std::vector<std::shared_ptr<Receiver>> _receivers;
    std::unique_ptr<MethodChannel> _serving;
    std::shared_ptr<EventSink> _activeSink;
};

} // namespace qv

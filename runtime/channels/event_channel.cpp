#include "event_channel.h"

#include "runtime/core/error_reporter.h"

#include <QDebug>

namespace qv {

EventSink::EventSink(QPointer<BinaryMessenger> messenger, QString channel)
    : _messenger(std::move(messenger))
    , _channel(std::move(channel))
{
}

void EventSink::success(const QCborValue &event)
{
    if (_active) {
        send(encodeSuccessEnvelope(event));
    }
}

void EventSink::error(const QString &code, const QString &message, const QCborValue &details)
{
    if (_active) {
        send(encodeErrorEnvelope(code, message, details));
    }
}

void EventSink::endOfStream()
{
    if (_active) {
        send(QByteArray());
        _active = false;
    }
}

void EventSink::send(QByteArray message)
{
    if (!_messenger) {
        _active = false;
        return;
    }
    // Events need no reply; the delivery task frees itself when done.
    auto delivery = _messenger->send(_channel, std::move(message));
}

struct EventChannel::Receiver {
    QString name;
    QPointer<BinaryMessenger> messenger;
    QCborValue arguments;
    StreamController<QCborValue> controller = StreamController<QCborValue>::broadcast(Delivery::Sync);
    // Where the other side's events arrive while someone listens; gone with the receiver.
    std::unique_ptr<ChannelEndpoint> events;
    bool ended = false;

    void start(const std::weak_ptr<Receiver> &self);
    void stop();
};

namespace {

// Runs a listen/cancel call without anyone awaiting it; a failure of "listen" goes to the stream.
QCoro::Task<void> callOtherSide(QPointer<BinaryMessenger> messenger, QString channel, QString method, QCborValue arguments,
                                std::weak_ptr<StreamController<QCborValue>> failures)
{
    if (!messenger) {
        co_return;
    }
    try {
        MethodChannel calls(channel, *messenger);
        co_await calls.invokeMethod(method, arguments);
    } catch (...) {
        if (auto controller = failures.lock()) {
            controller->addError(std::current_exception());
        } else {
            qWarning().noquote() << QStringLiteral("EventChannel: %1 on %2 failed: %3").arg(method, channel, describeError(std::current_exception()));
        }
    }
}

} // namespace

void EventChannel::Receiver::start(const std::weak_ptr<Receiver> &self)
{
    if (!messenger) {
        return;
    }
    events = std::make_unique<ChannelEndpoint>(name, *messenger);
    events->setHandler([self](QByteArray message) -> QCoro::Task<QByteArray> {
        auto receiver = self.lock();
        if (!receiver) {
            co_return QByteArray();
        }
        if (message.isEmpty()) {
            receiver->ended = true;
            receiver->controller.close();
            co_return QByteArray();
        }
        try {
            receiver->controller.add(decodeEnvelope(message, receiver->name, QStringLiteral("listen")));
        } catch (...) {
            receiver->controller.addError(std::current_exception());
        }
        co_return QByteArray();
    });
    // The controller's failures share the receiver's lifetime.
    std::shared_ptr<StreamController<QCborValue>> failures(self.lock(), &controller);
    callOtherSide(messenger, name, QStringLiteral("listen"), arguments, failures);
}

void EventChannel::Receiver::stop()
{
    events.reset();
    if (messenger && !ended) {
        callOtherSide(messenger, name, QStringLiteral("cancel"), arguments, std::weak_ptr<StreamController<QCborValue>>());
    }
}

EventChannel::EventChannel(QString name, BinaryMessenger &messenger)
    : _name(std::move(name))
    , _messenger(&messenger)
{
}

EventChannel::~EventChannel()
{
    if (_activeSink) {
        _activeSink->_active = false;
    }
}

Stream<QCborValue> EventChannel::receiveBroadcastStream(QCborValue arguments)
{
    auto receiver = std::make_shared<Receiver>();
    receiver->name = _name;
    receiver->messenger = _messenger;
    receiver->arguments = std::move(arguments);
    std::weak_ptr<Receiver> weak = receiver;
    receiver->controller.setOnListen([weak] {
        if (auto self = weak.lock()) {
            self->start(weak);
        }
    });
    receiver->controller.setOnCancel([weak] {
        if (auto self = weak.lock()) {
            self->stop();
        }
    });
    _receivers.push_back(receiver);
    return receiver->controller.stream();
}

void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> handler)
{
    if (_activeSink) {
        _activeSink->_active = false;
        _activeSink.reset();
    }
    if (!handler || !_messenger) {
        _serving.reset();
        return;
    }
    _serving = std::make_unique<MethodChannel>(_name, *_messenger);
    _serving->setMethodCallHandler([this, handler](MethodCall call) -> QCoro::Task<QCborValue> {
        if (call.method == QLatin1String("listen")) {
            // A new listen replaces an earlier one, as a restarted stream would.
            if (_activeSink) {
                _activeSink->_active = false;
                handler->onCancel(QCborValue());
            }
            _activeSink = std::make_shared<EventSink>(_messenger, _name);
            handler->onListen(call.arguments, _activeSink);
            co_return QCborValue(nullptr);
        }
        if (call.method == QLatin1String("cancel")) {
            if (!_activeSink) {
                throw PlatformException(QStringLiteral("error"), QStringLiteral("No active stream to cancel."));
            }
            _activeSink->_active = false;
            _activeSink.reset();
            handler->onCancel(call.arguments);
            co_return QCborValue(nullptr);
        }
        throw MethodNotImplemented(_name, call.method);
    });
}

} // namespace qv

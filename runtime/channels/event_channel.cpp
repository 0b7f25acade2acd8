#include "event_channel.h"

#include "runtime/async/spawn.h"
#include "runtime/core/error_reporter.h"
#include "runtime/core/later_turn.h"

#include <optional>

namespace qv {

namespace {

std::weak_ptr<ErrorReporter> reporterOf(const QPointer<BinaryMessenger> &messenger)
{
    return messenger ? messenger->errorReporter() : std::weak_ptr<ErrorReporter>();
}

// One "listen" or "cancel" call to the other side.
QCoro::Task<void> callOtherSide(QPointer<BinaryMessenger> messenger, QString channel, QString method, QCborValue arguments)
{
    if (!messenger) {
        co_await laterTurn();
        throw MissingHandler(channel);
    }
    MethodChannel calls(channel, *messenger);
    co_await calls.invokeMethod(method, arguments);
}

} // namespace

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
    // Events need no reply; a failed delivery goes to the messenger's reporter.
    spawn(_messenger->send(_channel, std::move(message)), _messenger->errorReporter(), QStringLiteral("EventSink"));
}

// The listening side of one receiveBroadcastStream. Its stream's hooks own it, so it
// lives as long as the stream; while a session runs it keeps the stream alive in turn,
// for listeners that hold only their subscriptions.
struct EventChannel::Receiver : std::enable_shared_from_this<Receiver> {
    QString name;
    QPointer<BinaryMessenger> messenger;
    QCborValue arguments;
    StreamEmitter<QCborValue> out;

    // The running session: the stream kept alive, where its events arrive, its number.
    std::optional<Stream<QCborValue>> running;
    std::unique_ptr<ChannelEndpoint> events;
    quint64 session = 0;
    bool listenRefused = false;
    bool ended = false;

    void start();
    void stop();
    // The channel goes: tell the producer, end the stream for its listeners.
    void shutdown();
    void receive(const QByteArray &message);

    // Sends "listen"; its failure (a refusal, nobody serving) becomes the stream's error
    // while the session that asked is still running.
    static QCoro::Task<void> listenOtherSide(std::weak_ptr<Receiver> self, quint64 session,
                                             QPointer<BinaryMessenger> messenger, QString channel, QCborValue arguments);
};

void EventChannel::Receiver::start()
{
    running = out.stream();
    ++session;
    listenRefused = false;
    std::weak_ptr<Receiver> self = weak_from_this();
    if (messenger) {
        events = std::make_unique<ChannelEndpoint>(name, *messenger);
        events->setHandler([self](QByteArray message) -> QCoro::Task<QByteArray> {
            if (auto receiver = self.lock()) {
                receiver->receive(message);
            }
            co_return QByteArray();
        });
    }
    spawn(listenOtherSide(self, session, messenger, name, arguments), reporterOf(messenger), QStringLiteral("EventChannel"));
}

void EventChannel::Receiver::receive(const QByteArray &message)
{
    if (!running || out.isClosed()) {
        return;
    }
    if (message.isEmpty()) {
        ended = true;
        out.close();
        return;
    }
    std::exception_ptr failure;
    QCborValue event;
    try {
        event = decodeEnvelope(message, name, QStringLiteral("listen"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        out.addError(failure);
    } else {
        out.add(event);
    }
}

void EventChannel::Receiver::stop()
{
    if (!running) {
        return;
    }
    events.reset();
    if (messenger && !ended && !listenRefused) {
        spawn(callOtherSide(messenger, name, QStringLiteral("cancel"), arguments), reporterOf(messenger),
              QStringLiteral("EventChannel"));
    }
    // Last: dropping the stream may let it (and with it this receiver) go once the caller returns.
    running.reset();
}

void EventChannel::Receiver::shutdown()
{
    // Kept until the listeners have seen done: some hold nothing but their subscriptions.
    std::optional<Stream<QCborValue>> keep = running;
    stop();
    out.close();
}

QCoro::Task<void> EventChannel::Receiver::listenOtherSide(std::weak_ptr<Receiver> self, quint64 session,
                                                          QPointer<BinaryMessenger> messenger, QString channel,
                                                          QCborValue arguments)
{
    std::exception_ptr failure;
    try {
        co_await callOtherSide(messenger, channel, QStringLiteral("listen"), arguments);
    } catch (...) {
        failure = std::current_exception();
    }
    auto receiver = self.lock();
    if (!failure || !receiver || !receiver->running || receiver->session != session || receiver->out.isClosed()) {
        co_return;
    }
    // Nothing was started on the other side, so leaving sends no cancel.
    receiver->listenRefused = true;
    receiver->out.addError(failure);
}

// The producing side: answers "listen" and "cancel" for one stream handler.
struct EventChannel::Serving {
    Serving(QString channel, BinaryMessenger &on, std::shared_ptr<StreamHandler> streamHandler)
        : name(std::move(channel))
        , messenger(&on)
        , handler(std::move(streamHandler))
        , calls(name, on)
    {
    }

    QString name;
    QPointer<BinaryMessenger> messenger;
    std::shared_ptr<StreamHandler> handler;
    // The listening side's session, while one runs.
    std::shared_ptr<EventSink> sink;
    MethodChannel calls;

    bool hasActiveSink() const { return sink && sink->isActive(); }

    QCborValue answer(const MethodCall &call)
    {
        if (call.method == QLatin1String("listen")) {
            // A new listen replaces an earlier one, as a restarted stream would.
            if (hasActiveSink()) {
                sink->_active = false;
                sink.reset();
                handler->onCancel(QCborValue(nullptr));
            }
            sink.reset();
            auto fresh = std::make_shared<EventSink>(messenger, name);
            try {
                handler->onListen(call.arguments, fresh);
            } catch (...) {
                // Refused: nothing runs, and a handler that kept the sink cannot send.
                fresh->_active = false;
                throw;
            }
            sink = std::move(fresh);
            return QCborValue(nullptr);
        }
        if (call.method == QLatin1String("cancel")) {
            if (!hasActiveSink()) {
                throw PlatformException(QStringLiteral("error"), QStringLiteral("No active stream to cancel."));
            }
            sink->_active = false;
            sink.reset();
            handler->onCancel(call.arguments);
            return QCborValue(nullptr);
        }
        throw MethodNotImplemented(name, call.method);
    }

    // Serving stops: a running session ends for the listening side, which would
    // otherwise wait for events that never come. The handler sees its sink inactive.
    void end()
    {
        if (auto running = std::exchange(sink, nullptr); running && running->isActive()) {
            running->endOfStream();
        }
        calls.setMethodCallHandler({});
    }

    static QCoro::Task<QCborValue> serve(std::weak_ptr<Serving> weak, QString channel, MethodCall call)
    {
        auto serving = weak.lock();
        if (!serving) {
            throw MissingHandler(channel);
        }
        co_return serving->answer(call);
    }
};

EventChannel::EventChannel(QString name, BinaryMessenger &messenger)
    : _name(std::move(name))
    , _messenger(&messenger)
{
}

EventChannel::~EventChannel()
{
    for (const auto &weak : _receivers) {
        if (auto receiver = weak.lock()) {
            receiver->shutdown();
        }
    }
    if (auto serving = std::move(_serving)) {
        serving->end();
    }
}

Stream<QCborValue> EventChannel::receiveBroadcastStream(QCborValue arguments)
{
    std::erase_if(_receivers, [](const std::weak_ptr<Receiver> &weak) { return weak.expired(); });
    auto controller = StreamController<QCborValue>::broadcast(Delivery::Sync, reporterOf(_messenger));
    auto receiver = std::make_shared<Receiver>();
    receiver->name = _name;
    receiver->messenger = _messenger;
    receiver->arguments = std::move(arguments);
    receiver->out = controller.emitter();
    controller.setOnFirstListener([receiver] { receiver->start(); });
    controller.setOnLastListenerGone([receiver] { receiver->stop(); });
    _receivers.push_back(receiver);
    return std::move(controller).release();
}

void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> handler)
{
    if (auto previous = std::move(_serving)) {
        previous->end();
    }
    if (!handler || !_messenger) {
        return;
    }
    _serving = std::make_shared<Serving>(_name, *_messenger, std::move(handler));
    std::weak_ptr<Serving> weak = _serving;
    _serving->calls.setMethodCallHandler(
        [weak, name = _name](MethodCall call) { return Serving::serve(weak, name, std::move(call)); });
}

} // namespace qv

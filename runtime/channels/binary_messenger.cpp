#include "binary_messenger.h"

#include "runtime/async/spawn.h"
#include "runtime/channels/channel_errors.h"
#include "runtime/channels/message_codec.h"
#include "runtime/core/error_reporter.h"
#include "runtime/core/later_turn.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <utility>

namespace qv {

namespace {

// What the sender learns of a handler's failure: a new exception built from values
// only, as if it had crossed to another engine.
std::exception_ptr answerForFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformException &e) {
        QCborValue details;
        try {
            details = decodeMessage(encodeMessage(e.details()));
        } catch (const MessageFormatError &) {
            // Details that cannot travel are dropped; code and message still tell what failed.
        }
        return std::make_exception_ptr(PlatformException(e.code(), e.message(), details));
    } catch (const std::exception &e) {
        return std::make_exception_ptr(PlatformException(QStringLiteral("error"), QString::fromUtf8(e.what())));
    } catch (...) {
        return std::make_exception_ptr(PlatformException(QStringLiteral("error"), QStringLiteral("Unknown failure.")));
    }
}

} // namespace

BinaryMessenger::BinaryMessenger(QObject *parent)
    : QObject(parent)
{
}

BinaryMessenger::~BinaryMessenger() = default;

void BinaryMessenger::link(BinaryMessenger &a, BinaryMessenger &b)
{
    a._peer = &b;
    b._peer = &a;
}

QCoro::Task<std::optional<QByteArray>> BinaryMessenger::send(QString channel, QByteArray message)
{
    return deliver(_peer, std::move(channel), std::move(message));
}

quint64 BinaryMessenger::setMessageHandler(const QString &channel, Handler handler)
{
    if (!handler) {
        _handlers.remove(channel);
        return 0;
    }
    const quint64 token = _nextToken++;
    _handlers.insert(channel, Entry{std::move(handler), token});
    return token;
}

void BinaryMessenger::clearMessageHandler(const QString &channel, quint64 token)
{
    auto it = _handlers.find(channel);
    if (it != _handlers.end() && it->token == token) {
        _handlers.erase(it);
    }
}

bool BinaryMessenger::hasMessageHandler(const QString &channel) const
{
    return _handlers.contains(channel);
}

void BinaryMessenger::setErrorReporter(std::weak_ptr<ErrorReporter> reporter)
{
    _reporter = std::move(reporter);
}

std::weak_ptr<ErrorReporter> BinaryMessenger::errorReporter() const
{
    return _reporter;
}

QCoro::Task<std::optional<QByteArray>> BinaryMessenger::deliver(QPointer<BinaryMessenger> target, QString channel, QByteArray message)
{
    // Never synchronous: the receiver runs on a later turn, as a separate engine would.
    co_await laterTurn();
    if (!target) {
        co_return std::nullopt;
    }
    auto it = target->_handlers.constFind(channel);
    if (it == target->_handlers.constEnd()) {
        co_return std::nullopt;
    }
    // Copy: the handler may replace itself while it runs.
    Handler handler = it->handler;
    QByteArray reply;
    std::exception_ptr failure;
    try {
        reply = co_await handler(std::move(message));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await laterTurn();
    if (failure) {
        std::rethrow_exception(answerForFailure(failure));
    }
    co_return reply;
}

// One call of an endpoint, shared by the caller waiting for it and the work that
// answers it. The endpoint keeps it weakly, to close it when the endpoint goes; the
// endpoint's messenger closes it when the messenger goes (its instance ended, so an
// answer would reach nobody and the caller would wait for ever).
struct ChannelEndpoint::PendingCall {
    std::optional<QByteArray> reply; // none and no error: nobody listens
    std::exception_ptr error;
    bool settled = false;
    bool closed = false;
    std::coroutine_handle<> waiter;
    QMetaObject::Connection messengerGone;

    ~PendingCall() { QObject::disconnect(messengerGone); }

    // Already on a later turn: resumes the caller right away.
    void answer(std::optional<QByteArray> value) { settle([&] { reply = std::move(value); }); }
    void fail(std::exception_ptr failure) { settle([&] { error = failure; }); }

    // From the endpoint's or its messenger's destructor: the caller resumes on a later
    // turn, never inside it.
    void close()
    {
        if (settled) {
            return;
        }
        settled = true;
        closed = true;
        QObject::disconnect(messengerGone);
        auto handle = std::exchange(waiter, {});
        if (handle && QCoreApplication::instance()) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        }
    }

private:
    template <typename Store>
    void settle(Store store)
    {
        if (settled) {
            return;
        }
        settled = true;
        QObject::disconnect(messengerGone);
        store();
        if (auto handle = std::exchange(waiter, {})) {
            handle.resume();
        }
    }
};

namespace {

// Constructed and named before co_await (g++ 12 double-destroys braced awaiter temporaries).
template <typename Call>
struct ReplyAwaiter {
    explicit ReplyAwaiter(std::shared_ptr<Call> pending) : call(std::move(pending)) {}
    std::shared_ptr<Call> call;
    bool await_ready() const noexcept { return call->settled; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { call->waiter = handle; }
    void await_resume() const noexcept {}
};

// Runs the delivery apart from the caller, so a closed call can end before the reply comes.
template <typename Call>
QCoro::Task<void> settleWith(QCoro::Task<std::optional<QByteArray>> delivery, std::shared_ptr<Call> call)
{
    try {
        call->answer(co_await std::move(delivery));
    } catch (...) {
        call->fail(std::current_exception());
    }
}

template <typename Call>
QCoro::Task<void> settleLater(std::exception_ptr failure, std::shared_ptr<Call> call)
{
    co_await laterTurn();
    call->fail(failure);
}

} // namespace

ChannelEndpoint::ChannelEndpoint(QString name, BinaryMessenger &messenger)
    : _name(std::move(name))
    , _messenger(&messenger)
{
}

ChannelEndpoint::~ChannelEndpoint()
{
    for (const auto &weak : _pending) {
        if (auto call = weak.lock()) {
            call->close();
        }
    }
    setHandler({});
}

void ChannelEndpoint::setHandler(BinaryMessenger::Handler handler)
{
    if (!_messenger) {
        return;
    }
    if (_token != 0) {
        _messenger->clearMessageHandler(_name, _token);
        _token = 0;
    }
    if (handler) {
        _token = _messenger->setMessageHandler(_name, std::move(handler));
    }
}

QCoro::Task<QByteArray> ChannelEndpoint::request(QByteArray message) const
{
    if (!_messenger) {
        return failLater(std::make_exception_ptr(MissingHandler(_name)));
    }
    auto call = track();
    spawn(settleWith(_messenger->send(_name, std::move(message)), call), _messenger->errorReporter(),
          QStringLiteral("ChannelEndpoint"));
    return awaitReply(std::move(call));
}

QCoro::Task<QByteArray> ChannelEndpoint::requestAt(QPointer<BinaryMessenger> target, QByteArray message) const
{
    auto call = track();
    std::weak_ptr<ErrorReporter> reporter = _messenger ? _messenger->errorReporter() : std::weak_ptr<ErrorReporter>();
    spawn(settleWith(BinaryMessenger::deliver(std::move(target), _name, std::move(message)), call), std::move(reporter),
          QStringLiteral("ChannelEndpoint"));
    return awaitReply(std::move(call));
}

QCoro::Task<QByteArray> ChannelEndpoint::failLater(std::exception_ptr error) const
{
    auto call = track();
    std::weak_ptr<ErrorReporter> reporter = _messenger ? _messenger->errorReporter() : std::weak_ptr<ErrorReporter>();
    spawn(settleLater(std::move(error), call), std::move(reporter), QStringLiteral("ChannelEndpoint"));
    return awaitReply(std::move(call));
}

std::shared_ptr<ChannelEndpoint::PendingCall> ChannelEndpoint::track() const
{
    std::erase_if(_pending, [](const std::weak_ptr<PendingCall> &weak) {
        auto call = weak.lock();
        return !call || call->settled;
    });
    auto call = std::make_shared<PendingCall>();
    if (_messenger) {
        call->messengerGone = QObject::connect(_messenger.data(), &QObject::destroyed,
                                               [weak = std::weak_ptr<PendingCall>(call)] {
                                                   if (const auto pending = weak.lock()) {
                                                       pending->close();
                                                   }
                                               });
    }
    _pending.push_back(call);
    return call;
}

QCoro::Task<QByteArray> ChannelEndpoint::awaitReply(std::shared_ptr<PendingCall> call) const
{
    const QString channel = _name;
    ReplyAwaiter<PendingCall> arrival(call);
    co_await arrival;
    // This endpoint may be gone from here on: only locals are used.
    if (call->closed) {
        throw ChannelClosed(channel);
    }
    if (call->error) {
        std::rethrow_exception(call->error);
    }
    if (!call->reply) {
        throw MissingHandler(channel);
    }
    co_return std::move(*call->reply);
}

} // namespace qv

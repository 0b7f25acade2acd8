#include "binary_messenger.h"

#include "runtime/channels/channel_errors.h"
#include "runtime/core/later_turn.h"

#include <chrono>

namespace qv {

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
    QByteArray reply = co_await handler(std::move(message));
    co_await laterTurn();
    co_return reply;
}

ChannelEndpoint::ChannelEndpoint(QString name, BinaryMessenger &messenger)
    : _name(std::move(name))
    , _messenger(&messenger)
{
}

ChannelEndpoint::~ChannelEndpoint()
{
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
    const QString channel = _name;
    if (!_messenger) {
        throw MissingHandler(channel);
    }
    std::optional<QByteArray> reply = co_await _messenger->send(channel, std::move(message));
    if (!reply) {
        throw MissingHandler(channel);
    }
    co_return *reply;
}

} // namespace qv

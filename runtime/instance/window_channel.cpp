#include "window_channel.h"

#include "runtime/instance/runtime.h"

#include <QCborArray>

namespace qv {

WindowMethodChannel::WindowMethodChannel(QString name, UiInstance &own)
    : _own(&own)
    , _inbox(std::move(name), own.windowInbox())
{
}

QCoro::Task<QCborValue> WindowMethodChannel::invokeMethod(int targetWindowId, QString method, QCborValue arguments)
{
    const QString channel = _inbox.name();
    if (!_own) {
        throw MissingHandler(channel);
    }
    UiInstance *target = _own->runtime().instance(targetWindowId);
    if (!target) {
        throw MissingHandler(channel);
    }
    // The sender's window id travels with the call: [from, method, arguments].
    const QByteArray message = encodeMessage(QCborArray{_own->windowId(), method, arguments});
    std::optional<QByteArray> reply = co_await BinaryMessenger::deliver(&target->windowInbox(), channel, message);
    if (!reply) {
        throw MissingHandler(channel);
    }
    co_return decodeEnvelope(*reply, channel, method);
}

void WindowMethodChannel::setMethodCallHandler(Handler handler)
{
    if (!handler) {
        _inbox.setHandler({});
        return;
    }
    _inbox.setHandler([handler = std::move(handler), name = _inbox.name()](QByteArray message) -> QCoro::Task<QByteArray> {
        int from = -1;
        QByteArray call;
        try {
            const QCborArray parts = decodeMessage(message).toArray();
            if (parts.size() != 3 || !parts.at(0).isInteger() || !parts.at(1).isString()) {
                throw MessageFormatError("Malformed window call.");
            }
            from = static_cast<int>(parts.at(0).toInteger());
            call = encodeMethodCall({parts.at(1).toString(), parts.at(2)});
        } catch (const ChannelError &e) {
            co_return encodeErrorEnvelope(QStringLiteral("bad-message"), QString::fromUtf8(e.what()), {});
        }
        // Named before the co_await (rule 4 in runtime/core/lifetimes.h).
        const MethodChannel::Handler fromSender = [&handler, from](MethodCall c) { return handler(std::move(c), from); };
        co_return co_await MethodChannel::answer(fromSender, call, name);
    });
}

} // namespace qv

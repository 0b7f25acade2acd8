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
    QPointer<BinaryMessenger> targetInbox;
    QByteArray message;
    std::exception_ptr refused;
    try {
        UiInstance *target = _own ? _own->runtime().instance(targetWindowId) : nullptr;
        if (!target) {
            throw MissingHandler(channel);
        }
        targetInbox = &target->windowInbox();
        // The sender's window id travels with the call: [from, method, arguments].
        message = encodeMessage(QCborArray{_own->windowId(), method, arguments});
    } catch (...) {
        refused = std::current_exception();
    }
    // Failures arrive on a later turn like answers; the call ends with this object (ChannelEndpoint).
    QCoro::Task<QByteArray> pending = refused ? _inbox.failLater(refused) : _inbox.requestAt(targetInbox, message);
    const QByteArray reply = co_await std::move(pending);
    co_return decodeEnvelope(reply, channel, method);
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
        MethodChannel::Handler fromSender = [&handler, from](MethodCall c) { return handler(std::move(c), from); };
        co_return co_await MethodChannel::answer(std::move(fromSender), call, name);
    });
}

} // namespace qv

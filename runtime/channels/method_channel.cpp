#include "method_channel.h"

#include <exception>

namespace qv {

MethodChannel::MethodChannel(QString name, BinaryMessenger &messenger)
    : _endpoint(std::move(name), messenger)
{
}

QCoro::Task<QCborValue> MethodChannel::invokeMethod(QString method, QCborValue arguments)
{
    const QString channel = _endpoint.name();
    QByteArray message;
    std::exception_ptr refused;
    try {
        // Named, not a braced temporary inside co_await: GCC 12 destroys such temporaries twice.
        const MethodCall call{method, std::move(arguments)};
        message = encodeMethodCall(call);
    } catch (...) {
        refused = std::current_exception();
    }
    // A refused call fails on a later turn, as every answer arrives.
    QCoro::Task<QByteArray> pending = refused ? _endpoint.failLater(refused) : _endpoint.request(message);
    const QByteArray reply = co_await std::move(pending);
    co_return decodeEnvelope(reply, channel, method);
}

void MethodChannel::setMethodCallHandler(Handler handler)
{
    if (!handler) {
        _endpoint.setHandler({});
        return;
    }
    _endpoint.setHandler([handler = std::move(handler), name = _endpoint.name()](QByteArray message) {
        return answer(handler, std::move(message), name);
    });
}

QCoro::Task<QByteArray> MethodChannel::answer(Handler handler, QByteArray message, QString channel)
{
    MethodCall call;
    try {
        call = decodeMethodCall(message);
    } catch (const ChannelError &e) {
        co_return encodeErrorEnvelope(QStringLiteral("bad-message"), QStringLiteral("%1 (channel %2)").arg(QString::fromUtf8(e.what()), channel), {});
    }
    try {
        QCborValue result = co_await handler(std::move(call));
        co_return encodeSuccessEnvelope(result);
    } catch (const MethodNotImplemented &) {
        co_return encodeNotImplementedEnvelope();
    } catch (const PlatformException &e) {
        co_return encodeErrorEnvelope(e.code(), e.message(), e.details());
    } catch (const std::exception &e) {
        co_return encodeErrorEnvelope(QStringLiteral("error"), QString::fromUtf8(e.what()), {});
    } catch (...) {
        co_return encodeErrorEnvelope(QStringLiteral("error"), QStringLiteral("Unknown failure."), {});
    }
}

MessageChannel::MessageChannel(QString name, BinaryMessenger &messenger)
    : _endpoint(std::move(name), messenger)
{
}

QCoro::Task<QCborValue> MessageChannel::send(QCborValue message)
{
    QByteArray bytes;
    std::exception_ptr refused;
    try {
        bytes = encodeMessage(message);
    } catch (...) {
        refused = std::current_exception();
    }
    QCoro::Task<QByteArray> pending = refused ? _endpoint.failLater(refused) : _endpoint.request(bytes);
    const QByteArray reply = co_await std::move(pending);
    co_return decodeMessage(reply);
}

void MessageChannel::setMessageHandler(Handler handler)
{
    if (!handler) {
        _endpoint.setHandler({});
        return;
    }
    _endpoint.setHandler([handler = std::move(handler)](QByteArray message) -> QCoro::Task<QByteArray> {
        QCborValue reply = co_await handler(decodeMessage(message));
        co_return encodeMessage(reply);
    });
}

} // namespace qv

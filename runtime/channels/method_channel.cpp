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
    // Named, not a braced temporary inside co_await: GCC 12 destroys such temporaries twice.
    const MethodCall call{method, std::move(arguments)};
    const QByteArray message = encodeMethodCall(call);
    const QByteArray reply = co_await _endpoint.request(message);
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
    const QByteArray bytes = encodeMessage(message);
    const QByteArray reply = co_await _endpoint.request(bytes);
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

#pragma once

#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/channel_errors.h"
#include "runtime/channels/message_codec.h"

#include <QCborValue>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace qv {

// Named method calls over a messenger. A handler answers with a value, or throws
// PlatformException (code, message, details) or MethodNotImplemented; any other
// exception is answered as an error with code "error" and its message.
class MethodChannel {
public:
    using Handler = std::function<QCoro::Task<QCborValue>(MethodCall)>;

    MethodChannel(QString name, BinaryMessenger &messenger);
    MethodChannel(const MethodChannel &) = delete;
    MethodChannel &operator=(const MethodChannel &) = delete;

    const QString &name() const { return _endpoint.name(); }

    // The handler's answer, always on a later turn. Throws PlatformException,
    // MethodNotImplemented, MissingHandler when nobody listens on the channel,
    // MessageFormatError for arguments the codec refuses, and ChannelClosed when
    // this object is destroyed first (see ChannelEndpoint on lifetimes).
    QCoro::Task<QCborValue> invokeMethod(QString method, QCborValue arguments = {});

    // Replaces this channel's handler; an empty handler removes it. The handler is
    // removed when this object goes away.
    void setMethodCallHandler(Handler handler);

    // Turns a call into the reply bytes of `handler` (shared with window channels).
    static QCoro::Task<QByteArray> answer(Handler handler, QByteArray message, QString channel);

private:
    ChannelEndpoint _endpoint;
};

// Plain values both ways, no method names. The handler's return value is the reply;
// a handler that throws reaches the sender as a PlatformException (code "error" and
// the failure's message, unless it threw a PlatformException itself).
class MessageChannel {
public:
    using Handler = std::function<QCoro::Task<QCborValue>(QCborValue)>;

    MessageChannel(QString name, BinaryMessenger &messenger);
    MessageChannel(const MessageChannel &) = delete;
    MessageChannel &operator=(const MessageChannel &) = delete;

    // The reply, always on a later turn. Throws MissingHandler when nobody listens on
    // the channel, PlatformException when the handler failed, MessageFormatError for a
    // value the codec refuses, and ChannelClosed when this object is destroyed first.
    QCoro::Task<QCborValue> send(QCborValue message);
    void setMessageHandler(Handler handler);

private:
    ChannelEndpoint _endpoint;
};

} // namespace qv

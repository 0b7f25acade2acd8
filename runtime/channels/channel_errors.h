#pragma once

#include "runtime/core/error.h"

#include <QCborValue>
#include <QString>

namespace qv {

// Failures seen by the caller of a channel.
class ChannelError : public Error {
public:
    using Error::Error;
};

// The handler answered with an error: a code, an English message and optional details.
class PlatformException : public ChannelError {
public:
    PlatformException(QString code, QString message = {}, QCborValue details = {});

    const QString &code() const { return _code; }
    const QString &message() const { return _message; }
    const QCborValue &details() const { return _details; }

private:
    QString _code;
    QString _message;
    QCborValue _details;
};

// The other side cannot answer this call: nobody listens on the channel, or its
// handler does not know the method. Callers that only care catch this one type.
class NotImplementedError : public ChannelError {
public:
    using ChannelError::ChannelError;
};

// The channel has a handler, but it does not know the method.
class MethodNotImplemented : public NotImplementedError {
public:
    MethodNotImplemented(const QString &channel, const QString &method);
};

// Nobody listens on the channel.
class MissingHandler : public NotImplementedError {
public:
    explicit MissingHandler(const QString &channel);
};

// The channel object that made the call was destroyed before the answer came.
class ChannelClosed : public ChannelError {
public:
    explicit ChannelClosed(const QString &channel);
};

// Bytes that are not a message of our codec.
class MessageFormatError : public ChannelError {
public:
    using ChannelError::ChannelError;
};

} // namespace qv

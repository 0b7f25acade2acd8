#include "channel_errors.h"

namespace qv {

PlatformException::PlatformException(QString code, QString message, QCborValue details)
    : ChannelError(QStringLiteral("%1: %2").arg(code, message).toStdString())
    , _code(std::move(code))
    , _message(std::move(message))
    , _details(std::move(details))
{
}

MethodNotImplemented::MethodNotImplemented(const QString &channel, const QString &method)
    : NotImplementedError(QStringLiteral("Method %1 is not implemented on channel %2.").arg(method, channel).toStdString())
{
}

MissingHandler::MissingHandler(const QString &channel)
    : NotImplementedError(QStringLiteral("No handler is listening on channel %1.").arg(channel).toStdString())
{
}

ChannelClosed::ChannelClosed(const QString &channel)
    : ChannelError(QStringLiteral("Channel %1 was destroyed while its call was pending.").arg(channel).toStdString())
{
}

} // namespace qv

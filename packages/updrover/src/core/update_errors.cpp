#include "update_errors.h"

namespace qv::updrover {

UpdateError::UpdateError(const QString &message) : Error(message.toStdString()) {}

UpdateArgumentError::UpdateArgumentError(QString name, const QString &message)
    : UpdateError(message), _name(std::move(name))
{
}

QString UpdateArgumentError::description() const
{
    return QStringLiteral("Invalid argument (%1): %2").arg(_name, message());
}

UpdateFileSystemError::UpdateFileSystemError(const QString &message, QString path)
    : UpdateError(message), _path(std::move(path))
{
}

QString UpdateFileSystemError::description() const
{
    return QStringLiteral("%1 (path: %2)").arg(message(), _path);
}

UpdateInstallLocationError::UpdateInstallLocationError(QString folder)
    : UpdateFileSystemError(QStringLiteral("The application's folder cannot be written by this user, so the update "
                                           "cannot replace the application."),
                            std::move(folder))
{
}

UpdateHttpError::UpdateHttpError(const QString &message, QUrl url) : UpdateError(message), _url(std::move(url)) {}

QString UpdateHttpError::description() const
{
    return QStringLiteral("%1 (url: %2)").arg(message(), _url.toString(QUrl::FullyEncoded));
}

UpdateProcessError::UpdateProcessError(const QString &message, QString executable, QStringList arguments)
    : UpdateError(message), _executable(std::move(executable)), _arguments(std::move(arguments))
{
}

QString UpdateProcessError::description() const
{
    QStringList command{_executable};
    command += _arguments;
    return QStringLiteral("%1 (command: %2)").arg(message(), command.join(u' '));
}

UpdateDownloadSizeLimitException::UpdateDownloadSizeLimitException(QUrl uri, std::int64_t maximumBytes,
                                                                   std::int64_t receivedBytes)
    : UpdateError(QStringLiteral("Update download from %1 exceeds the %2-byte limit (%3 bytes).")
                      .arg(uri.toString(QUrl::FullyEncoded), QString::number(maximumBytes), QString::number(receivedBytes))),
      _uri(std::move(uri)),
      _maximumBytes(maximumBytes),
      _receivedBytes(receivedBytes)
{
}

QString describeUpdateError(const std::exception_ptr &error)
{
    if (!error) {
        return QStringLiteral("Unknown error");
    }
    try {
        std::rethrow_exception(error);
    } catch (const UpdateError &updateError) {
        return updateError.description();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace qv::updrover

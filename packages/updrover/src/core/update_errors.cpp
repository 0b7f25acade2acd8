#include "update_errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/statvfs.h>
#include <unistd.h>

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

UpdateDiskFullError::UpdateDiskFullError(QString path)
    : UpdateFileSystemError(QStringLiteral("There is not enough disk space for the update."), std::move(path))
{
}

UpdateFolderNotWritableError::UpdateFolderNotWritableError(QString folder)
    : UpdateFileSystemError(QStringLiteral("The folder for the update's files cannot be written by this user."),
                            std::move(folder))
{
}

namespace {

// Less room than this left on a file system after a write failed: the write failed for
// want of space (a file system keeps a few blocks to itself).
constexpr std::uint64_t kFullBelowBytes = 1024 * 1024;

// The folder `path` is in, or `path` itself when it is one; the nearest that exists.
QString existingFolderOf(const QString &path)
{
    QFileInfo info(QDir::cleanPath(path));
    if (!info.isDir()) {
        info = QFileInfo(info.path());
    }
    while (!info.exists() && !info.isRoot() && info.path() != info.filePath()) {
        info = QFileInfo(info.path());
    }
    return info.filePath();
}

bool isFull(int error) { return error == ENOSPC || error == EDQUOT; }
bool isRefused(int error) { return error == EACCES || error == EPERM || error == EROFS; }

} // namespace

void throwWriteFailure(const QString &message, const QString &path, int systemError)
{
    const QString folder = existingFolderOf(path);
    const QByteArray encodedFolder = QFile::encodeName(folder);
    if (isFull(systemError)) {
        throw UpdateDiskFullError(path);
    }
    if (isRefused(systemError)) {
        throw UpdateFolderNotWritableError(folder);
    }
    if (systemError == 0) {
        // A buffered write keeps no reason: ask the file system what stops it.
        struct statvfs volume {};
        if (::statvfs(encodedFolder.constData(), &volume) == 0
            && std::uint64_t(volume.f_bavail) * volume.f_frsize < kFullBelowBytes) {
            throw UpdateDiskFullError(path);
        }
        if (::access(encodedFolder.constData(), W_OK) != 0 && isRefused(errno)) {
            throw UpdateFolderNotWritableError(folder);
        }
        throw UpdateFileSystemError(message, path);
    }
    throw UpdateFileSystemError(
        QStringLiteral("%1: %2").arg(message, QString::fromLocal8Bit(std::strerror(systemError))), path);
}

void throwStorageProblemNamedIn(const QString &toolOutput, const QString &path)
{
    const auto names = [&toolOutput](int error) {
        return toolOutput.contains(QString::fromLocal8Bit(std::strerror(error)));
    };
    if (names(ENOSPC) || names(EDQUOT)) {
        throw UpdateDiskFullError(path);
    }
    if (names(EROFS) || names(EACCES)) {
        throw UpdateFolderNotWritableError(existingFolderOf(path));
    }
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

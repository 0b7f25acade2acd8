#include "file_update_transport.h"

#include "packages/updrover/src/core/update_errors.h"
#include "runtime/core/later_turn.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <exception>

namespace qv::updrover {

QCoro::Task<void> FileUpdateTransport::downloadBounded(QUrl url, QString destination, std::int64_t maximumBytes,
                                                       UpdateDownloadProgress onProgress)
{
    requireDownloadBound(maximumBytes);
    if (url.scheme().toLower() != u"file") {
        throw UpdateUnsupportedError(QStringLiteral("File transport cannot fetch %1.").arg(url.scheme()));
    }
    const QString source = url.toLocalFile();
    const QFileInfo sourceInfo(source);
    if (!sourceInfo.exists()) {
        throw UpdateFileSystemError(QStringLiteral("Update file not found"), source);
    }
    const QString partFile = partFilePath(destination);
    const std::int64_t sourceSize = sourceInfo.size();
    if (sourceSize > maximumBytes) {
        QFile::remove(destination);
        QFile::remove(partFile);
        throw UpdateDownloadSizeLimitException(url, maximumBytes, sourceSize);
    }
    const QString parent = QFileInfo(destination).absolutePath();
    if (!QDir().mkpath(parent)) {
        throw UpdateFileSystemError(QStringLiteral("Unable to create update download directory"), parent);
    }
    QFile::remove(partFile);

    std::exception_ptr failure;
    bool exceededBound = false;
    try {
        QFile input(source);
        if (!input.open(QIODevice::ReadOnly)) {
            throw UpdateFileSystemError(QStringLiteral("Unable to read update file: %1").arg(input.errorString()),
                                        source);
        }
        QFile part(partFile);
        if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw UpdateFileSystemError(
                QStringLiteral("Unable to open the update download: %1").arg(part.errorString()), partFile);
        }
        const Clock::TimePoint deadline = _clock.now() + copyTimeLimit;
        std::int64_t total = 0;
        while (true) {
            const QByteArray piece = input.read(pieceBytes);
            if (piece.isEmpty()) {
                if (input.error() != QFileDevice::NoError) {
                    throw UpdateFileSystemError(
                        QStringLiteral("Unable to read update file: %1").arg(input.errorString()), source);
                }
                break;
            }
            if (total + piece.size() > maximumBytes) {
                throw UpdateDownloadSizeLimitException(url, maximumBytes, total + piece.size());
            }
            if (part.write(piece) != piece.size()) {
                throw UpdateFileSystemError(
                    QStringLiteral("Unable to write the update download: %1").arg(part.errorString()), partFile);
            }
            total += piece.size();
            if (onProgress) {
                onProgress(total, sourceSize);
            }
            co_await laterTurn();
            if (_clock.now() > deadline) {
                throw UpdateFileSystemError(QStringLiteral("Copying the update file timed out"), source);
            }
        }
        if (!part.flush()) {
            throw UpdateFileSystemError(
                QStringLiteral("Unable to write the update download: %1").arg(part.errorString()), partFile);
        }
    } catch (const UpdateDownloadSizeLimitException &) {
        failure = std::current_exception();
        exceededBound = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QFile::remove(partFile);
        if (exceededBound) {
            QFile::remove(destination);
        }
        std::rethrow_exception(failure);
    }
    if (QFileInfo::exists(destination) && !QFile::remove(destination)) {
        QFile::remove(partFile);
        throw UpdateFileSystemError(QStringLiteral("Unable to replace the previous update download"), destination);
    }
    if (!QFile::rename(partFile, destination)) {
        QFile::remove(partFile);
        throw UpdateFileSystemError(QStringLiteral("Unable to move the completed update download into place"),
                                    destination);
    }
}

} // namespace qv::updrover

#include "runtime/core/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
const QString kTemporaryMark = QStringLiteral(".partial-");

[[noreturn]] void fail(const QString &what, const QString &path, int error)
{
    throw PrivateFileError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error)))
                               .toStdString());
}

bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += written;
    }
    return true;
}

void syncDirectory(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Leftovers of writers that were stopped before their rename.
void removeStaleTemporaries(const QString &directory, const QString &name)
{
    const QStringList stale =
        QDir(directory).entryList({QLatin1Char('.') + name + kTemporaryMark + u'*'}, QDir::Files | QDir::Hidden);
    for (const QString &leftover : stale) {
        QFile::remove(QDir(directory).filePath(leftover));
    }
}

} // namespace

void makePrivateDirectory(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    QString at = absolute;
    while (!at.isEmpty() && !QFileInfo(at).exists()) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at) {
            break;
        }
        at = parent;
    }
    for (const QString &folder : missing) {
        // The mode is given at creation, so the folder is never open to others.
        if (::mkdir(QFile::encodeName(folder).constData(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
            fail(QStringLiteral("Cannot create the folder"), folder, errno);
        }
    }
    if (!QFileInfo(absolute).isDir()) {
        fail(QStringLiteral("Cannot create the folder"), absolute, ENOTDIR);
    }
    // Narrowed to its owner, never widened: a folder its owner made read-only stays so.
    struct stat info {};
    if (::stat(QFile::encodeName(absolute).constData(), &info) != 0) {
        fail(QStringLiteral("Cannot restrict the folder"), absolute, errno);
    }
    const mode_t narrowed = info.st_mode & kPrivateDirectoryMode;
    if ((info.st_mode & 07777) != narrowed && ::chmod(QFile::encodeName(absolute).constData(), narrowed) != 0) {
        fail(QStringLiteral("Cannot restrict the folder"), absolute, errno);
    }
}

void writePrivateFile(const QString &path, const QByteArray &data,
                      const std::function<void(PrivateWriteStep)> &afterStep)
{
    const QFileInfo target(path);
    const QString directory = target.absolutePath();
    makePrivateDirectory(directory);
    removeStaleTemporaries(directory, target.fileName());

    QByteArray temporary = QFile::encodeName(directory + u'/' + u'.' + target.fileName() + kTemporaryMark) + "XXXXXX";
    // mkstemp creates the file with 0600 whatever the umask.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        fail(QStringLiteral("Cannot create a file in"), directory, errno);
    }
    auto abandon = [&](const QString &what) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.constData());
        fail(what, path, error);
    };
    if (::fchmod(fd, kPrivateFileMode) != 0) {
        abandon(QStringLiteral("Cannot restrict"));
    }
    if (afterStep) {
        afterStep(PrivateWriteStep::TemporaryCreated);
    }
    if (!writeAll(fd, data)) {
        abandon(QStringLiteral("Cannot write"));
    }
    if (afterStep) {
        afterStep(PrivateWriteStep::Written);
    }
    if (::fsync(fd) != 0) {
        abandon(QStringLiteral("Cannot sync"));
    }
    ::close(fd);
    if (afterStep) {
        afterStep(PrivateWriteStep::Synced);
    }
    if (::rename(temporary.constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        fail(QStringLiteral("Cannot replace"), path, error);
    }
    syncDirectory(directory);
    if (afterStep) {
        afterStep(PrivateWriteStep::Replaced);
    }
}

} // namespace qv

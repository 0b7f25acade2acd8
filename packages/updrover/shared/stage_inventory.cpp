#include "stage_inventory.h"

#include "digest.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::updrover::shared {

namespace {

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Names on disk are bytes; the marker holds text. A name that is not exactly UTF-8 would
// be recorded under another name than the one on disk, so it is refused instead.
std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError() || text.toUtf8() != bytes) {
        return std::nullopt;
    }
    return text;
}

QString joined(const QString &directory, const QString &name)
{
    return directory.isEmpty() ? name : directory + u'/' + name;
}

} // namespace

StageInventoryError::StageInventoryError(Reason reason, QString text, QString absolutePath, QString systemReason)
    : Error(QStringLiteral("Stage inventory refused %1: %2").arg(absolutePath, text).toStdString()),
      _reason(reason),
      _text(std::move(text)),
      _absolutePath(std::move(absolutePath)),
      _systemReason(std::move(systemReason))
{
}

struct StageInventoryWalk::OpenDirectory {
    DIR *handle = nullptr;
    QString relativePath;
    QString absolutePath;

    ~OpenDirectory()
    {
        if (handle) {
            ::closedir(handle);
        }
    }
};

struct StageInventoryWalk::OpenFile {
    int descriptor = -1;
    Sha256 hash;
    qsizetype entryIndex = 0;
    QString absolutePath;

    ~OpenFile()
    {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
};

StageInventoryWalk::StageInventoryWalk(QString stageRoot, qint64 chunkBytes)
    : _root(std::move(stageRoot)), _chunkBytes(std::max<qint64>(chunkBytes, 1))
{
}

StageInventoryWalk::~StageInventoryWalk() = default;

void StageInventoryWalk::close()
{
    _file.reset();
    _directories.clear();
    _finished = true;
}

void StageInventoryWalk::fail(StageInventoryError error)
{
    close();
    throw error;
}

void StageInventoryWalk::start()
{
    _started = true;
    const int descriptor =
        ::open(QFile::encodeName(_root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *handle = descriptor >= 0 ? ::fdopendir(descriptor) : nullptr;
    if (!handle) {
        const int error = errno;
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        fail(StageInventoryError(StageInventoryError::Reason::cannotStart, _root, _root, systemText(error)));
    }
    auto root = std::make_unique<OpenDirectory>();
    root->handle = handle;
    root->absolutePath = _root;
    _directories.push_back(std::move(root));
}

bool StageInventoryWalk::advance()
{
    if (_finished) {
        return false;
    }
    if (!_started) {
        start();
        return true;
    }
    if (_file) {
        if (hashNextChunk()) {
            return true;
        }
        _file.reset();
        return true;
    }
    if (_directories.empty()) {
        _finished = true;
        sortStageEntries(_entries);
        return false;
    }
    OpenDirectory &directory = *_directories.back();
    errno = 0;
    const dirent *item = ::readdir(directory.handle);
    if (!item) {
        if (errno != 0) {
            const int error = errno;
            fail(StageInventoryError(StageInventoryError::Reason::fileSystem, directory.relativePath,
                                     directory.absolutePath, systemText(error)));
        }
        _directories.pop_back();
        return true;
    }
    const QByteArray name(item->d_name);
    if (name != "." && name != "..") {
        visit(directory, name);
    }
    return true;
}

void StageInventoryWalk::visit(OpenDirectory &directory, const QByteArray &name)
{
    using Reason = StageInventoryError::Reason;
    const QString absolutePath = directory.absolutePath + u'/' + QFile::decodeName(name);
    const std::optional<QString> decoded = strictUtf8(name);
    const QString relativePath = joined(directory.relativePath, decoded.value_or(QString::fromUtf8(name)));
    if (!decoded || !isStageRelativePath(relativePath)) {
        fail(StageInventoryError(Reason::invalidInventoryPath, relativePath, absolutePath));
    }
    if (relativePath == stageProvenanceFileName) {
        return;
    }

    const int directoryDescriptor = ::dirfd(directory.handle);
    struct stat status {};
    if (::fstatat(directoryDescriptor, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        fail(StageInventoryError(Reason::fileSystem, relativePath, absolutePath, systemText(error)));
    }

    if (S_ISLNK(status.st_mode)) {
        QByteArray target(std::max<qsizetype>(status.st_size, 0) + 1, Qt::Uninitialized);
        while (true) {
            const ssize_t length = ::readlinkat(directoryDescriptor, name.constData(), target.data(), target.size());
            if (length < 0) {
                const int error = errno;
                fail(StageInventoryError(Reason::fileSystem, relativePath, absolutePath, systemText(error)));
            }
            if (length < target.size()) {
                target.truncate(length);
                break;
            }
            target.resize(target.size() * 2);
        }
        const std::optional<QString> targetText = strictUtf8(target);
        const QString slashed = targetText.value_or(QString::fromUtf8(target)).replace(u'\\', u'/');
        if (!targetText || !isStageRelativePath(slashed)) {
            fail(StageInventoryError(Reason::invalidSymlinkTarget, slashed, absolutePath));
        }
        if (!stageLinkStaysInside(directory.relativePath, slashed)) {
            fail(StageInventoryError(Reason::symlinkEscapes, relativePath, absolutePath));
        }
        _entries.append({relativePath, stageEntrySymlink.toString(), 0, std::nullopt, slashed});
        return;
    }

    if (S_ISDIR(status.st_mode)) {
        // O_NOFOLLOW: a directory swapped for a link since it was examined is refused,
        // never entered.
        const int descriptor =
            ::openat(directoryDescriptor, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *handle = descriptor >= 0 ? ::fdopendir(descriptor) : nullptr;
        if (!handle) {
            const int error = errno;
            if (descriptor >= 0) {
                ::close(descriptor);
            }
            fail(StageInventoryError(Reason::fileSystem, relativePath, absolutePath, systemText(error)));
        }
        _entries.append({relativePath, stageEntryDirectory.toString(), 0, std::nullopt, std::nullopt});
        auto child = std::make_unique<OpenDirectory>();
        child->handle = handle;
        child->relativePath = relativePath;
        child->absolutePath = absolutePath;
        _directories.push_back(std::move(child));
        return;
    }

    if (S_ISREG(status.st_mode)) {
        // Non-blocking, so a file swapped for a pipe since it was examined cannot stall
        // the walk; the type is checked again on what was actually opened.
        auto file = std::make_unique<OpenFile>();
        file->descriptor =
            ::openat(directoryDescriptor, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file->descriptor < 0) {
            const int error = errno;
            fail(StageInventoryError(Reason::fileSystem, relativePath, absolutePath, systemText(error)));
        }
        struct stat opened {};
        if (::fstat(file->descriptor, &opened) != 0) {
            const int error = errno;
            fail(StageInventoryError(Reason::fileSystem, relativePath, absolutePath, systemText(error)));
        }
        if (!S_ISREG(opened.st_mode)) {
            fail(StageInventoryError(Reason::unsupportedEntry, relativePath, absolutePath));
        }
        file->entryIndex = _entries.size();
        file->absolutePath = absolutePath;
        _entries.append({relativePath, stageEntryFile.toString(), 0, std::nullopt, std::nullopt});
        _file = std::move(file);
        return;
    }

    fail(StageInventoryError(Reason::unsupportedEntry, relativePath, absolutePath));
}

bool StageInventoryWalk::hashNextChunk()
{
    if (_buffer.size() != _chunkBytes) {
        _buffer.resize(_chunkBytes);
    }
    StageProvenanceEntry &entry = _entries[_file->entryIndex];
    ssize_t count = 0;
    do {
        count = ::read(_file->descriptor, _buffer.data(), _buffer.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        const int error = errno;
        fail(StageInventoryError(StageInventoryError::Reason::fileSystem, entry.path, _file->absolutePath,
                                 systemText(error)));
    }
    if (count == 0) {
        entry.sha256 = _file->hash.hexResult();
        return false;
    }
    _file->hash.addData(QByteArrayView(_buffer.constData(), count));
    entry.length += count;
    return true;
}

QList<StageProvenanceEntry> StageInventoryWalk::takeEntries()
{
    return std::exchange(_entries, {});
}

QList<StageProvenanceEntry> StageInventoryWalk::run()
{
    while (advance()) {
    }
    return takeEntries();
}

namespace {

int removeOne(const char *path, const struct stat *, int type, struct FTW *)
{
    const int result = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
    return result == 0 ? 0 : errno;
}

} // namespace

bool removeTreeWithoutFollowingLinks(const QString &path, QString *systemReason)
{
    // FTW_PHYS: links are reported as links and never followed; FTW_DEPTH: a directory
    // after everything in it.
    const int result = ::nftw(QFile::encodeName(path).constData(), removeOne, 32, FTW_PHYS | FTW_DEPTH);
    if (result == 0) {
        return true;
    }
    if (systemReason) {
        *systemReason = systemText(result > 0 ? result : errno);
    }
    return false;
}

} // namespace qv::updrover::shared

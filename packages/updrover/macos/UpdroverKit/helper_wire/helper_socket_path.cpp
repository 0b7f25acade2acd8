/*
 * Names, checks, binds and connects the Unix sockets where a helper daemon and its clients meet. A
 * service identifier becomes a path in the user's runtime folder or, for a daemon run as root, in
 * a folder of root's. Naming a path creates nothing on disk; the listen functions make the folder,
 * check it, and only then bind. Binding and connecting go through SocketAddress, which must
 * outlive the call because it may hold the folder open.
 */
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv::updroverkit::wire {

namespace {

bool isPrivateDirectory(const QString &path)
{
    // lstat judges the name itself, so a link to a directory fails the S_ISDIR test instead of
    // passing for its target.
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return false;
    }
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

QString fallbackRuntimeFolder() { return QStringLiteral("/tmp/quorvane-%1").arg(::geteuid()); }

std::optional<QString> runtimeFolder()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && xdg.startsWith('/')) {
        // cleanPath also drops a trailing slash, with which lstat would follow a link.
        const QString folder = QDir::cleanPath(QFile::decodeName(xdg));
        if (isPrivateDirectory(folder)) {
            return folder;
        }
    }
    return fallbackRuntimeFolder();
}

// An existing name counts as success whatever it is, so callers must check the result with
// isPrivateDirectory or the like.
bool makeDirectory(const QString &path)
{
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || errno == EEXIST;
}

// "/proc/self/fd/<folder>/": the prefix of an address that names a socket through its
// folder, held open.
constexpr std::size_t kFolderPrefixLength = sizeof "/proc/self/fd/2147483647/" - 1;

// The strict comparison keeps one byte for the terminating zero: with Linux's 108-byte `sun_path`,
// 107 bytes fit.
bool fitsAddress(const QByteArray &path) { return !path.isEmpty() && size_t(path.size()) < sizeof(sockaddr_un::sun_path); }

// Whether a socket at `path` can be reached: directly, or through its folder.
bool addressable(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    const QByteArray name = encoded.mid(encoded.lastIndexOf('/') + 1);
    // The longest descriptor number is assumed, so the answer holds for whichever one is opened
    // later. The prefix takes 25 bytes, which leaves 82 for the name: 77 of identifier plus
    // ".sock".
    return fitsAddress(encoded) || (encoded.startsWith('/') && !name.isEmpty() && fitsAddress(QByteArray(kFolderPrefixLength, 'x') + name));
}

} // namespace

SocketAddress::SocketAddress(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (fitsAddress(encoded)) {
        set(encoded);
        return;
    }
    const qsizetype slash = encoded.lastIndexOf('/');
    const QByteArray name = encoded.mid(slash + 1);
    if (slash < 0 || name.isEmpty() || !fitsAddress(QByteArray(kFolderPrefixLength, 'x') + name)) {
        return;
    }
    const QByteArray folder = slash == 0 ? QByteArray("/") : encoded.left(slash);
    // O_PATH needs no read permission on the folder. O_DIRECTORY with O_NOFOLLOW makes the open
    // fail when the last part of the path is a link.
    _folder = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (_folder >= 0) {
        set("/proc/self/fd/" + QByteArray::number(_folder) + '/' + name);
    }
}

SocketAddress::~SocketAddress()
{
    // Once closed, the descriptor number in the address names nothing, or another file that has
    // taken the number.
    if (_folder >= 0) {
        ::close(_folder);
    }
}

void SocketAddress::set(const QByteArray &path)
{
    _address.sun_family = AF_UNIX;
    // Relies on the caller having checked the length. `_address` starts zeroed, so the byte after
    // the path ends it.
    std::memcpy(_address.sun_path, path.constData(), size_t(path.size()));
    _valid = true;
}

bool isSocketSafeServiceID(QStringView serviceID)
{
    if (serviceID.isEmpty() || serviceID.size() > 128 || serviceID.startsWith(u'.') || serviceID.endsWith(u'.')
        || serviceID.contains(u"..")) {
        return false;
    }
    for (const QChar c : serviceID) {
        const char16_t u = c.unicode();
        // Explicit ranges rather than QChar::isLetter, which would also accept letters such as
        // "é". With ASCII alone, characters and file name bytes count the same.
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
            || u == u'.' || u == u'-' || u == u'_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::optional<QString> helperSocketDirectory()
{
    const std::optional<QString> runtime = runtimeFolder();
    if (!runtime) {
        return std::nullopt;
    }
    return *runtime + QStringLiteral("/quorvane");
}

std::optional<QString> helperSocketPath(QStringView serviceID)
{
    if (!isSocketSafeServiceID(serviceID)) {
        return std::nullopt;
    }
    const std::optional<QString> directory = helperSocketDirectory();
    if (!directory) {
        return std::nullopt;
    }
    const QString path = *directory + u'/' + serviceID.toString() + QStringLiteral(".sock");
    return addressable(path) ? std::optional(path) : std::nullopt;
}

bool ensurePrivateDirectory(const QString &directory)
{
    const QString parent = QFileInfo(directory).path();
    // Only the fallback parent is made here; with any other parent missing, making `directory`
    // fails. /tmp is open to all users, so the parent may already exist as someone else's and is
    // checked before anything is put in it.
    if (parent == fallbackRuntimeFolder() && !makeDirectory(parent)) {
        return false;
    }
    if (parent == fallbackRuntimeFolder() && !isPrivateDirectory(parent)) {
        return false;
    }
    if (!makeDirectory(directory)) {
        return false;
    }
    // Needed even after a successful makeDirectory, which also accepts a name that was there
    // before.
    return isPrivateDirectory(directory);
}

int connectHelperSocket(const QString &path, QDeadlineTimer deadline)
{
    const SocketAddress address(path);
    if (!address.valid()) {
        return -1;
    }
    // The descriptor is returned still non-blocking; writeAll and readExactly cope with that by
    // waiting in poll.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, address.get(), address.size()) == 0) {
        return fd;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
        ::close(fd);
        return -1;
    }
    // A listener whose backlog is full: wait for room, never past the deadline.
    while (true) {
        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0) {
            ::close(fd);
            return -1;
        }
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, remaining < 0 ? -1 : int(std::min<qint64>(remaining, 60'000)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
}

namespace {

// Root's folder: a real directory owned by root that nobody else may write.
bool isRootFolder(const QByteArray &path)
{
    struct stat status {};
    return ::lstat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0
        && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Climbs from `directory` to "/": for "/run/a" it checks "/run/a", "/run" and "/". One folder that
// others may write fails the chain, since they could rename what lies below it and put their own
// in its place.
bool isRootFolderChain(const QString &directory)
{
    QString path = QDir::cleanPath(directory);
    if (!path.startsWith(u'/')) {
        return false;
    }
    while (true) {
        if (!isRootFolder(QFile::encodeName(path))) {
            return false;
        }
        if (path == u"/") {
            return true;
        }
        path = QFileInfo(path).path();
    }
}

// Binds and listens at `path` in a folder already checked, replacing a stale socket.
int bindListening(const QString &path)
{
    const SocketAddress address(path);
    if (!address.valid()) {
        return -1;
    }
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status {};
    // bind fails with EADDRINUSE on an existing name, even when its listener is gone, so an old
    // socket file has to go first.
    if (::lstat(encoded.constData(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            return -1;
        }
        ::unlink(encoded.constData());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::bind(fd, address.get(), address.size()) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int listenHelperSocket(const QString &path)
{
    // The length is checked first, so a path that cannot be bound leaves no folder behind.
    if (!addressable(path) || !ensurePrivateDirectory(QFileInfo(path).path())) {
        return -1;
    }
    return bindListening(path);
}

std::optional<QString> privilegedHelperSocketPath(QStringView serviceID, uid_t user)
{
    if (!isSocketSafeServiceID(serviceID)) {
        return std::nullopt;
    }
    const QString path = privilegedSocketDirectory.toString() + u'/' + serviceID.toString() + u'.'
                       + QString::number(user) + QStringLiteral(".sock");
    return addressable(path) ? std::optional(path) : std::nullopt;
}

bool isRootOnlySocket(const QString &path)
{
    struct stat status {};
    // An owner other than root is accepted because listenPrivilegedHelperSocket hands the socket
    // to its user; the folder chain is what proves where it came from.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISSOCK(status.st_mode)
        && (status.st_uid == 0 || status.st_uid == ::geteuid()) && isRootFolderChain(QFileInfo(path).path());
}

int listenPrivilegedHelperSocket(const QString &path, uid_t user)
{
    const QString directory = QFileInfo(path).path();
    if (::geteuid() != 0 || !addressable(path)) {
        return -1;
    }
    // Makes the last folder only. An existing one passes here and is judged by the chain check
    // below, which must come before the bind.
    if (::mkdir(QFile::encodeName(directory).constData(), 0755) != 0 && errno != EEXIST) {
        return -1;
    }
    if (!isRootFolderChain(directory)) {
        return -1;
    }
    // Made without the others' write permission, so that until it is handed over only
    // root can connect; the folder is root's, so the name stays this socket's.
    const mode_t mask = ::umask(0177);
    // A mask of 0177 leaves 0600 of 0777. The mask belongs to the whole process, so it is put back
    // right after, on failure too.
    const int fd = bindListening(path);
    ::umask(mask);
    const QByteArray encoded = QFile::encodeName(path);
    if (fd >= 0 && (::lchown(encoded.constData(), user, 0) != 0 || ::chmod(encoded.constData(), 0600) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<PeerCredentials> socketPeerCredentials(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // For a stream socket the kernel records these when the connection is made. It gives pid 0
    // when it has no process to name, and such a peer counts as unknown.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials
        || credentials.pid < 1) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

} // namespace qv::updroverkit::wire

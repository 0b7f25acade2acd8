#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QStringView>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>

namespace qv::updroverkit::wire {

// Where the helper daemon listens: "<runtime folder>/quorvane/<service id>.sock". The
// runtime folder is $XDG_RUNTIME_DIR when that is an absolute path to a directory of
// this user that nobody else may write; otherwise "/tmp/quorvane-<uid>" stands in for
// it (and must itself be such a directory once made).
//
// A service identifier becomes a file name only when it is 1 to 128 of ASCII letters,
// digits, ".", "-" and "_", neither begins nor ends with "." and holds no "..".
bool isSocketSafeServiceID(QStringView serviceID);

// The folder holding the sockets; none when no safe runtime folder can be named.
std::optional<QString> helperSocketDirectory();

// The socket path for a service; none for an unsafe identifier, no safe folder, or a name
// too long for a Unix socket address. A folder too long for one is no hindrance: the
// sockets of this file are bound and reached through their folder, held open.
std::optional<QString> helperSocketPath(QStringView serviceID);

// Makes `directory` (and a missing parent "/tmp/quorvane-<uid>") with mode 0700 when
// missing, then requires a real directory, not a link, owned by this user and writable by
// nobody else. False when that cannot be had.
bool ensurePrivateDirectory(const QString &directory);

// Where the helper daemon that runs as root for `user` listens:
// "/run/quorvane-install-helper/<service id>.<uid>.sock". Only root may write that folder,
// so a socket there can only have been made by root; each requesting user has a daemon
// and a socket of its own, so one user's daemon never takes another's. None for an
// unsafe identifier.
inline constexpr QStringView privilegedSocketDirectory = u"/run/quorvane-install-helper";
std::optional<QString> privilegedHelperSocketPath(QStringView serviceID, uid_t user);

// Whether `path` is a socket that only root can have put there: in a folder chain that
// only root can write (every folder from "/" down, owned by root and writable by nobody
// else, none a link), owned by root or handed by root to this user.
bool isRootOnlySocket(const QString &path);

// A Unix socket address for a path. A path too long for an address (a runtime folder deep
// below a long $TMPDIR, say) is reached through its folder instead: the folder is opened,
// without following a link, and held while the address lives, and the address names the
// socket relative to it as "/proc/self/fd/<folder>/<name>". The socket is still the one at
// the path, in the folder that was checked, with the folder's permissions. Invalid when
// the name alone is too long, or the folder cannot be opened.
class SocketAddress {
public:
    explicit SocketAddress(const QString &path);
    ~SocketAddress();
    SocketAddress(const SocketAddress &) = delete;
    SocketAddress &operator=(const SocketAddress &) = delete;

    bool valid() const { return _valid; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&_address); }
    static constexpr socklen_t size() { return sizeof(sockaddr_un); }

private:
    void set(const QByteArray &path);

    sockaddr_un _address{};
    int _folder = -1;
    bool _valid = false;
};

// A connected stream socket to `path`, close-on-exec; -1 when nobody listens there or the
// deadline passes first.
int connectHelperSocket(const QString &path, QDeadlineTimer deadline);

// A listening socket at `path` in a private folder (made when missing). A stale socket
// file is replaced; any other file at the path is left alone and -1 returned.
int listenHelperSocket(const QString &path);

// The root daemon's listening socket at `path`: its folder made (0755) when missing and
// required to be root's alone; the socket itself handed to `user` with mode 0600, so that
// nobody else can connect. -1 when this process is not root or the folder is not safe.
int listenPrivilegedHelperSocket(const QString &path, uid_t user);

// Who is at the other end of a connected Unix socket, as the kernel recorded it.
struct PeerCredentials {
    pid_t processIdentifier = 0;
    uid_t userIdentifier = 0;
    gid_t groupIdentifier = 0;
};
std::optional<PeerCredentials> socketPeerCredentials(int fd);

} // namespace qv::updroverkit::wire

#include "apps/desktop/native/single_instance.h"

#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_frame_codec.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"

#include <QCborMap>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {

namespace wire = updroverkit::wire;

namespace {

constexpr QLatin1StringView kReopenOperation{"reopen"};
// How long the running instance gives a connected start to say what it wants.
constexpr std::chrono::milliseconds kRequestLimit{2000};
// Between two looks at a place whose holder is starting or ending.
constexpr int kRetryMilliseconds = 20;

// A start's arguments as one byte string, each ended by a NUL (as /proc/<pid>/cmdline).
QByteArray packArguments(const QStringList &arguments)
{
    QByteArray packed;
    for (const QString &argument : arguments) {
        packed += argument.toUtf8();
        packed += '\0';
    }
    return packed;
}

std::optional<QStringList> unpackArguments(const QByteArray &packed)
{
    if (!packed.isEmpty() && !packed.endsWith('\0')) {
        return std::nullopt;
    }
    QStringList arguments;
    qsizetype start = 0;
    while (start < packed.size()) {
        const qsizetype end = packed.indexOf('\0', start);
        arguments << QString::fromUtf8(packed.mid(start, end - start));
        start = end + 1;
    }
    return arguments;
}

bool sameUser(int fd)
{
    const std::optional<wire::PeerCredentials> peer = wire::socketPeerCredentials(fd);
    return peer && peer->userIdentifier == ::geteuid();
}

// A file-safe name for a display: letters, digits, "-" and "_"; anything else becomes "_".
QString safeName(const QString &text)
{
    QString name;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-';
        name += plain ? c : QChar(u'_');
    }
    return name;
}

void pauseBriefly()
{
    ::poll(nullptr, 0, kRetryMilliseconds);
}

} // namespace

std::optional<QString> SingleInstance::sessionPlace(const QString &platformName, const QProcessEnvironment &environment)
{
    QString place;
    if (platformName == QLatin1StringView("xcb")) {
        // "host:display.screen": every screen of a display is one session.
        QString display = environment.value(QStringLiteral("DISPLAY"));
        const qsizetype colon = display.lastIndexOf(u':');
        if (colon < 0) {
            return std::nullopt;
        }
        const qsizetype dot = display.indexOf(u'.', colon);
        if (dot > 0) {
            display.truncate(dot);
        }
        const QString host = display.left(colon);
        place = QStringLiteral("session-x11-") + (host.isEmpty() ? QString() : safeName(host) + u'-')
            + safeName(display.mid(colon + 1));
    } else if (platformName == QLatin1StringView("wayland")) {
        place = QStringLiteral("session-wayland-")
            + safeName(environment.value(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0")));
    } else {
        return std::nullopt;
    }
    if (!wire::isSocketSafeServiceID(place)) {
        return std::nullopt;
    }
    return place;
}

SingleInstance::SingleInstance(const QString &name)
    : SingleInstance(wire::helperSocketDirectory().value_or(QString()), name)
{
}

SingleInstance::SingleInstance(const QString &directory, const QString &name)
    : _directory(directory), _name(name)
{
    if (!_directory.isEmpty() && wire::isSocketSafeServiceID(name)) {
        _socketPath = _directory + u'/' + name + QStringLiteral(".sock");
        _lockPath = _directory + u'/' + name + QStringLiteral(".lock");
    }
}

SingleInstance::~SingleInstance()
{
    stopServing();
    if (_lockFd >= 0) {
        ::close(_lockFd);
    }
}

bool SingleInstance::tryLock()
{
    if (::flock(_lockFd, LOCK_EX | LOCK_NB) == 0) {
        _locked = true;
    }
    return _locked;
}

SingleInstance::Start SingleInstance::claimOrHandOver(const QStringList &arguments, std::chrono::milliseconds limit)
{
    if (_lockPath.isEmpty() || !wire::ensurePrivateDirectory(_directory)) {
        return {Outcome::unavailable, QStringLiteral("no private runtime folder for the session's place")};
    }
    // Close-on-exec: programs this process starts (the relaunched copy, the install
    // helper, the clipboard keeper) never hold the place.
    _lockFd = ::open(QFile::encodeName(_lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (_lockFd < 0) {
        return {Outcome::unavailable, QStringLiteral("the session's place cannot be opened: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))};
    }

    QCborMap request;
    request.insert(wire::socket_keys::operation, kReopenOperation);
    request.insert(wire::socket_keys::payload, packArguments(arguments));
    const QByteArray message = wire::encodeSocketMessage(request);
    if (message.size() > kMaxMessage) {
        return {Outcome::refused, QStringLiteral("the arguments are too long to hand over")};
    }

    const QDeadlineTimer deadline(limit);
    bool holderAnswered = false;
    while (true) {
        if (tryLock()) {
            const int fd = wire::listenHelperSocket(_socketPath);
            if (fd < 0) {
                // Still the only instance of the session; a later start waits for the
                // bound and then ends, so nothing starts beside this one.
                return {Outcome::claimed, QStringLiteral("the session's place takes no hand-overs")};
            }
            _listenFd = fd;
            return {Outcome::claimed, {}};
        }
        if (deadline.hasExpired()) {
            break;
        }
        // The holder may be starting (not listening yet) or ending (no longer listening):
        // look again shortly, at the lock first.
        const int fd = wire::connectHelperSocket(_socketPath, QDeadlineTimer(std::min<qint64>(deadline.remainingTime(), 1000)));
        if (fd < 0) {
            pauseBriefly();
            continue;
        }
        const std::optional<wire::PeerCredentials> holder = wire::socketPeerCredentials(fd);
        if (!holder || holder->userIdentifier != ::geteuid()) {
            ::close(fd);
            return {Outcome::refused, QStringLiteral("the session's place is served by another user")};
        }
        if (wire::writeFrame(fd, message, deadline, kMaxMessage) != wire::WireStatus::ok) {
            ::close(fd);
            pauseBriefly();
            continue;
        }
        // Wait for the answer, and for the place all the while: a holder that ends
        // without answering leaves it to this start.
        bool readable = false;
        while (!readable && !deadline.hasExpired() && !tryLock()) {
            pollfd entry{fd, POLLIN, 0};
            readable = ::poll(&entry, 1, kRetryMilliseconds) > 0;
        }
        if (_locked || !readable) {
            ::close(fd);
            continue;
        }
        const wire::SocketMessageRead reply = wire::receiveSocketMessage(fd, deadline);
        ::close(fd);
        if (reply.status == wire::WireStatus::ok && reply.dictionary.value(wire::socket_keys::ok).toBool()) {
            return {Outcome::handedOver, QStringLiteral("process %1").arg(holder->processIdentifier)};
        }
        // Closed without an answer: the holder is ending. Wait for its place.
        holderAnswered = reply.status != wire::WireStatus::closed;
        pauseBriefly();
    }
    return {Outcome::refused,
            holderAnswered ? QStringLiteral("the running quorvane refused the hand-over")
                           : QStringLiteral("the running quorvane neither answered nor ended within %1 s").arg(double(limit.count()) / 1000.0)};
}

void SingleInstance::serve(std::function<void(const QStringList &arguments)> reopen)
{
    if (_listenFd < 0 || _listener) {
        return;
    }
    _reopen = std::move(reopen);
    _listener = std::make_unique<QSocketNotifier>(_listenFd, QSocketNotifier::Read);
    connect(_listener.get(), &QSocketNotifier::activated, this, [this] { acceptOne(); });
}

void SingleInstance::acceptOne()
{
    const int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    if (!sameUser(fd)) {
        ::close(fd);
        return;
    }
    // A start writes its one message as soon as it is connected.
    const wire::WireRead frame = wire::readFrame(fd, QDeadlineTimer(kRequestLimit), kMaxMessage);
    const std::optional<QCborMap> request =
        frame.status == wire::WireStatus::ok ? wire::decodeSocketMessage(frame.bytes) : std::nullopt;
    const std::optional<QStringList> arguments =
        request && request->value(wire::socket_keys::operation).toString() == kReopenOperation
            && request->value(wire::socket_keys::payload).isByteArray()
        ? unpackArguments(request->value(wire::socket_keys::payload).toByteArray())
        : std::nullopt;
    if (!arguments) {
        ::close(fd);
        return;
    }
    if (_reopen) {
        _reopen(*arguments);
    }
    QCborMap reply;
    reply.insert(wire::socket_keys::ok, true);
    wire::sendSocketMessage(fd, reply, QDeadlineTimer(kRequestLimit));
    ::close(fd);
}

void SingleInstance::stopServing()
{
    _listener.reset();
    if (_listenFd >= 0) {
        // Nobody else binds here while this process holds the place.
        ::unlink(QFile::encodeName(_socketPath).constData());
        ::close(_listenFd);
        _listenFd = -1;
    }
}

} // namespace qv

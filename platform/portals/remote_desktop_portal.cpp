#include "remote_desktop_portal.h"

#include "platform/portals/portal_request.h"
#include "runtime/core/private_file.h"

#include <qcoro/qcorodbuspendingcall.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>

namespace qv::platform {

namespace {

const QString kRemoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
constexpr uint kKeyboardDevice = 1;
// Portal version 2: the session may be restored with a token until the user revokes it.
constexpr uint kPersistUntilRevoked = 2;
// Longest a token can be: the portal's are short identifiers; anything longer in the
// file is not one of them.
constexpr qint64 kLongestToken = 4096;
// The Start call may show a dialog: the user has this long to answer it.
constexpr std::chrono::minutes kConsentLimit{5};
// A start that failed is tried once more after this long.
constexpr std::chrono::seconds kRetryAfter{1};
constexpr std::chrono::milliseconds kSettleAfterStart{500};

} // namespace

RestoreTokenStore RestoreTokenStore::inFile(const QString &path)
{
    return {[path] {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly)) {
                    return QString();
                }
                return QString::fromUtf8(file.read(kLongestToken + 1)).trimmed();
            },
            [path](const QString &token) {
                try {
                    writePrivateFile(path, token.toUtf8());
                } catch (const PrivateFileError &) {
                    // Without the token the user is asked again next time; nothing else is lost.
                }
            }};
}

QString RestoreTokenStore::defaultPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("quorvane/remote-desktop-token"));
}

RemoteDesktopPortal::RemoteDesktopPortal(QDBusConnection connection, Clock &clock, RestoreTokenStore tokens, QObject *parent)
    : QObject(parent)
    , _connection(std::move(connection))
    , _clock(clock)
    , _tokens(std::move(tokens))
    , _portalWatcher(kPortalService, _connection, QDBusServiceWatcher::WatchForUnregistration)
{
    connect(&_portalWatcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { forgetSession(); });
}

RemoteDesktopPortal::~RemoteDesktopPortal()
{
    if (!_session.isEmpty()) {
        QDBusMessage close = QDBusMessage::createMethodCall(kPortalService, _session, QStringLiteral("org.freedesktop.portal.Session"),
                                                            QStringLiteral("Close"));
        _connection.call(close, QDBus::NoBlock);
    }
}

QCoro::Task<bool> RemoteDesktopPortal::isOffered()
{
    const uint version = co_await portalInterfaceVersion(_connection, kRemoteDesktopInterface);
    co_return version > 0;
}

QCoro::Task<bool> RemoteDesktopPortal::start()
{
    QPointer<RemoteDesktopPortal> self(this);
    bool started = false;
    SerialQueue::Step step = [self, &started]() -> QCoro::Task<void> {
        if (self) {
            started = co_await self->ensureStarted();
        }
    };
    co_await _queue.enqueue(std::move(step));
    co_return started;
}

QCoro::Task<bool> RemoteDesktopPortal::sendKeystroke(QList<int> keys)
{
    QPointer<RemoteDesktopPortal> self(this);
    bool sent = false;
    SerialQueue::Step step = [self, keys, &sent]() -> QCoro::Task<void> {
        if (!self || !co_await self->ensureStarted() || !self) {
            co_return;
        }
        // One event at a time, each once the last one was handled: the portal forwards
        // each call to its back end on its own, and a Control that arrived after its V
        // typed a lone "v".
        const QDBusObjectPath session(self->_session);
        QDBusConnection connection = self->_connection;
        bool allSent = true;
        QList<std::pair<int, uint>> events;
        for (int key : keys) {
            events.append({key, 1u});
        }
        for (auto key = keys.crbegin(); key != keys.crend(); ++key) {
            events.append({*key, 0u});
        }
        for (const auto &[key, state] : events) {
            // A press after a failure is left out; every release still goes, so that no
            // key stays down.
            if (!allSent && state == 1u) {
                continue;
            }
            QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kRemoteDesktopInterface,
                                                               QStringLiteral("NotifyKeyboardKeycode"));
            call.setArguments({QVariant::fromValue(session), QVariantMap(), key, state});
            QDBusPendingCall pending = connection.asyncCall(call, int(std::chrono::milliseconds(kPortalAnswerLimit).count()));
            const QDBusMessage reply = co_await pending;
            allSent = allSent && reply.type() == QDBusMessage::ReplyMessage;
        }
        sent = allSent;
    };
    co_await _queue.enqueue(std::move(step));
    co_return sent;
}

QCoro::Task<bool> RemoteDesktopPortal::ensureStarted()
{
    if (_state == State::Started) {
        co_return true;
    }
    QPointer<RemoteDesktopPortal> self(this);
    Clock &clock = _clock;
    _state = State::Starting;
    // A back end that has just been started for this call may not know the desktop's
    // outputs yet and fail the start (KDE's: "no screen to select"): it gets one more try.
    // A user who said no is not asked again here.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Start outcome = Start::failed;
        try {
            outcome = co_await startSession();
        } catch (const PortalError &) {
            outcome = Start::failed;
        }
        if (!self) {
            co_return false;
        }
        if (outcome == Start::started) {
            // KDE's back end drops the first keys of a session it has just started (the
            // Control of the first paste, which then typed a lone "v"): they wait a moment.
            co_await clock.delay(kSettleAfterStart);
            co_return bool(self);
        }
        forgetSession();
        if (outcome == Start::declined || attempt == 1) {
            break;
        }
        co_await clock.delay(kRetryAfter);
        if (!self) {
            co_return false;
        }
    }
    _state = State::Refused;
    co_return false;
}

QCoro::Task<RemoteDesktopPortal::Start> RemoteDesktopPortal::startSession()
{
    QPointer<RemoteDesktopPortal> self(this);
    QDBusConnection connection = _connection;
    Clock &clock = _clock;
    const uint version = co_await portalInterfaceVersion(connection, kRemoteDesktopInterface);
    if (!self || version == 0) {
        co_return Start::failed;
    }
    const QVariantMap sessionOptions{{QStringLiteral("session_handle_token"), newPortalToken("remote")}};
    const QVariantList createArguments{sessionOptions};
    const PortalAnswer created = co_await callPortalRequest(connection, kRemoteDesktopInterface, QStringLiteral("CreateSession"),
                                                            createArguments, clock);
    if (!self || created.response != PortalResponse::Success || portalSessionHandle(created.results).isEmpty()) {
        co_return Start::failed;
    }
    _session = portalSessionHandle(created.results);
    _connection.connect(kPortalService, _session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"),
                        this, SLOT(onSessionClosed(QVariantMap)));
    const QDBusObjectPath session(_session);

    QVariantMap deviceOptions{{QStringLiteral("types"), kKeyboardDevice}};
    if (version >= 2) {
        // Where the portal can remember the user's consent, it is asked for once.
        deviceOptions.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        const QString token = _tokens.load ? _tokens.load() : QString();
        if (!token.isEmpty() && token.size() <= kLongestToken) {
            deviceOptions.insert(QStringLiteral("restore_token"), token);
        }
    }
    const QVariantList selectArguments{QVariant::fromValue(session), deviceOptions};
    const PortalAnswer selected =
        co_await callPortalRequest(connection, kRemoteDesktopInterface, QStringLiteral("SelectDevices"), selectArguments, clock);
    if (!self || selected.response != PortalResponse::Success) {
        co_return Start::failed;
    }
    const QVariantList startArguments{QVariant::fromValue(session), QString(), QVariantMap()};
    const PortalAnswer startedAnswer = co_await callPortalRequest(connection, kRemoteDesktopInterface, QStringLiteral("Start"),
                                                                  startArguments, clock, kConsentLimit);
    if (!self) {
        co_return Start::failed;
    }
    if (startedAnswer.response == PortalResponse::Cancelled) {
        co_return Start::declined;
    }
    if (startedAnswer.response != PortalResponse::Success) {
        co_return Start::failed;
    }
    if ((startedAnswer.results.value(QStringLiteral("devices")).toUInt() & kKeyboardDevice) == 0) {
        co_return Start::failed;
    }
    const QString token = startedAnswer.results.value(QStringLiteral("restore_token")).toString();
    if (!token.isEmpty() && _tokens.save) {
        _tokens.save(token);
    }
    _state = State::Started;
    co_return Start::started;
}

void RemoteDesktopPortal::forgetSession()
{
    if (!_session.isEmpty()) {
        _connection.disconnect(kPortalService, _session, QStringLiteral("org.freedesktop.portal.Session"),
                               QStringLiteral("Closed"), this, SLOT(onSessionClosed(QVariantMap)));
        _session.clear();
    }
    if (_state == State::Started) {
        _state = State::NotStarted;
    }
}

void RemoteDesktopPortal::onSessionClosed(const QVariantMap &)
{
    forgetSession();
}

} // namespace qv::platform

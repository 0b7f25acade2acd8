#include "global_shortcuts_portal.h"

#include "platform/portals/portal_request.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QPointer>

namespace qv::platform {

namespace {

const QString kShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// One entry of the portal's shortcut lists, a(sa{sv}).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcutList = QList<PortalShortcut>;

} // namespace

} // namespace qv::platform

Q_DECLARE_METATYPE(qv::platform::PortalShortcut)
Q_DECLARE_METATYPE(qv::platform::PortalShortcutList)

namespace qv::platform {

namespace {

QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<PortalShortcutList>();
        return true;
    }();
    Q_UNUSED(registered);
}

PortalShortcutList shortcutsFor(const QString &trigger)
{
    return {{GlobalShortcutsPortal::shortcutId(trigger),
             {{QStringLiteral("description"), QStringLiteral("Dictate while held")},
              {QStringLiteral("preferred_trigger"), trigger}}}};
}

QString triggerDescription(const QVariantMap &results, const QString &id)
{
    const QVariant shortcuts = results.value(QStringLiteral("shortcuts"));
    if (!shortcuts.canConvert<QDBusArgument>()) {
        return {};
    }
    PortalShortcutList list;
    shortcuts.value<QDBusArgument>() >> list;
    for (const PortalShortcut &shortcut : list) {
        if (shortcut.id == id) {
            return shortcut.properties.value(QStringLiteral("trigger_description")).toString();
        }
    }
    return {};
}

// Whether the desktop's description of a trigger ("Ctrl+Alt+D", "Meta+H") names the keys
// of ours ("CTRL+ALT+D", "LOGO+H").
bool sameTrigger(const QString &description, const QString &trigger)
{
    auto keys = [](const QString &text) {
        QStringList names = text.toUpper().split(QLatin1Char('+'), Qt::SkipEmptyParts);
        for (QString &name : names) {
            name = name.trimmed();
            if (name == QLatin1String("CONTROL")) {
                name = QStringLiteral("CTRL");
            } else if (name == QLatin1String("META") || name == QLatin1String("SUPER")) {
                name = QStringLiteral("LOGO");
            }
        }
        names.sort();
        return names;
    };
    return !description.isEmpty() && keys(description) == keys(trigger);
}

} // namespace

QString GlobalShortcutsPortal::shortcutId(const QString &trigger)
{
    QString id = trigger;
    id.replace(QLatin1Char('+'), QLatin1Char('_'));
    return QStringLiteral("push-to-talk.") + id;
}

GlobalShortcutsPortal::GlobalShortcutsPortal(QDBusConnection connection, Clock &clock, QObject *parent)
    : QObject(parent)
    , _connection(std::move(connection))
    , _clock(clock)
    , _hold(clock)
    , _portalWatcher(kPortalService, _connection, QDBusServiceWatcher::WatchForUnregistration)
{
    registerTypes();
    // Taken as whole messages: the arguments are checked here rather than matched by
    // QtDBus against a typed slot.
    _connection.connect(QString(), kPortalPath, kShortcutsInterface, QStringLiteral("Activated"), this,
                        SLOT(onActivated(QDBusMessage)));
    _connection.connect(QString(), kPortalPath, kShortcutsInterface, QStringLiteral("Deactivated"), this,
                        SLOT(onDeactivated(QDBusMessage)));
    // The portal ended: its sessions with it, and whatever it held.
    connect(&_portalWatcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { forgetSession(); });
}

GlobalShortcutsPortal::~GlobalShortcutsPortal()
{
    closeSession();
}

QCoro::Task<bool> GlobalShortcutsPortal::isOffered()
{
    QDBusConnection connection = _connection;
    const uint version = co_await portalInterfaceVersion(connection, kShortcutsInterface);
    co_return version > 0;
}

QCoro::Task<ShortcutBindResult> GlobalShortcutsPortal::bind(QStringList combination)
{
    QPointer<GlobalShortcutsPortal> self(this);
    const quint64 generation = ++_generation;
    _hold.lost();
    const std::optional<QString> trigger = portalTrigger(combination);
    if (!trigger) {
        co_return ShortcutBindResult{ShortcutBinding::Unbindable, {}};
    }
    QDBusConnection connection = _connection;
    const uint version = co_await portalInterfaceVersion(connection, kShortcutsInterface);
    if (!self || generation != _generation) {
        co_return ShortcutBindResult{ShortcutBinding::Failed, {}};
    }
    if (version == 0) {
        co_return ShortcutBindResult{ShortcutBinding::NoPortal, {}};
    }
    try {
        // The session's own shortcuts bind the trigger on KDE 5.27, which opens its shortcut
        // settings at every BindShortcuts and keeps a session's first trigger through later
        // ones: a session that holds another trigger is closed (KDE then drops its
        // shortcut) and a new one made with the new trigger. BindShortcuts is the last resort.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool created = co_await ensureSession(*trigger);
            if (!self || generation != _generation || !created) {
                co_return ShortcutBindResult{ShortcutBinding::Failed, {}};
            }
            const QVariantList listArguments{QVariant::fromValue(QDBusObjectPath(_session)), QVariantMap()};
            const PortalAnswer listed = co_await callPortalRequest(connection, kShortcutsInterface,
                                                                   QStringLiteral("ListShortcuts"), listArguments, _clock);
            if (!self || generation != _generation) {
                co_return ShortcutBindResult{ShortcutBinding::Failed, {}};
            }
            const QString description = triggerDescription(listed.results, GlobalShortcutsPortal::shortcutId(*trigger));
            if (listed.response == PortalResponse::Success && sameTrigger(description, *trigger)) {
                co_return ShortcutBindResult{ShortcutBinding::Bound, description};
            }
            if (attempt == 0) {
                closeSession();
            }
        }
        const QVariantList arguments{QVariant::fromValue(QDBusObjectPath(_session)),
                                     QVariant::fromValue(shortcutsFor(*trigger)), QString(), QVariantMap()};
        const PortalAnswer answer = co_await callPortalRequest(connection, kShortcutsInterface, QStringLiteral("BindShortcuts"),
                                                               arguments, _clock);
        if (!self || generation != _generation || answer.response != PortalResponse::Success) {
            co_return ShortcutBindResult{ShortcutBinding::Failed, {}};
        }
        _shortcutId = shortcutId(*trigger);
        co_return ShortcutBindResult{ShortcutBinding::Bound, triggerDescription(answer.results, _shortcutId)};
    } catch (const PortalError &) {
        co_return ShortcutBindResult{ShortcutBinding::Failed, {}};
    }
}

QCoro::Task<bool> GlobalShortcutsPortal::ensureSession(QString trigger)
{
    if (!_session.isEmpty()) {
        co_return true;
    }
    QPointer<GlobalShortcutsPortal> self(this);
    // The shortcuts come with the session: xdg-desktop-portal 1.16 with the KDE back end
    // binds them from there, and BindShortcuts alone does not.
    // KDE names the shortcuts' group after the session's token while the portal knows no
    // application id (xdg-desktop-portal 1.16 has none for applications outside a
    // sandbox), and opens its shortcut settings for a group it has not seen: a token that
    // stays the same from start to start keeps the user's one group.
    const QVariantMap options{{QStringLiteral("session_handle_token"), QStringLiteral("quorvane_push_to_talk")},
                              {QStringLiteral("shortcuts"), QVariant::fromValue(shortcutsFor(trigger))}};
    const QVariantList arguments{options};
    const PortalAnswer answer = co_await callPortalRequest(_connection, kShortcutsInterface, QStringLiteral("CreateSession"),
                                                           arguments, _clock);
    const QString session = portalSessionHandle(answer.results);
    if (!self || answer.response != PortalResponse::Success || session.isEmpty()) {
        co_return false;
    }
    _session = session;
    _shortcutId = shortcutId(trigger);
    _connection.connect(kPortalService, _session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"),
                        this, SLOT(onSessionClosed(QVariantMap)));
    co_return true;
}

void GlobalShortcutsPortal::closeSession()
{
    if (!_session.isEmpty()) {
        QDBusMessage close = QDBusMessage::createMethodCall(kPortalService, _session, QStringLiteral("org.freedesktop.portal.Session"),
                                                            QStringLiteral("Close"));
        _connection.call(close, QDBus::NoBlock);
    }
    forgetSession();
}

void GlobalShortcutsPortal::forgetSession()
{
    if (!_session.isEmpty()) {
        _connection.disconnect(kPortalService, _session, QStringLiteral("org.freedesktop.portal.Session"),
                               QStringLiteral("Closed"), this, SLOT(onSessionClosed(QVariantMap)));
        _session.clear();
    }
    _hold.lost();
}

bool GlobalShortcutsPortal::isOurs(const QDBusMessage &message) const
{
    // Activated and Deactivated: (o session_handle, s shortcut_id, t timestamp, a{sv} options).
    const QVariantList arguments = message.arguments();
    if (_session.isEmpty() || arguments.size() < 2 || message.signature().left(2) != QLatin1String("os")) {
        return false;
    }
    return arguments.at(0).value<QDBusObjectPath>().path() == _session && arguments.at(1).toString() == _shortcutId;
}

void GlobalShortcutsPortal::onActivated(const QDBusMessage &message)
{
    if (isOurs(message)) {
        _hold.activated();
    }
}

void GlobalShortcutsPortal::onDeactivated(const QDBusMessage &message)
{
    if (isOurs(message)) {
        _hold.deactivated();
    }
}

void GlobalShortcutsPortal::onSessionClosed(const QVariantMap &)
{
    forgetSession();
}

} // namespace qv::platform

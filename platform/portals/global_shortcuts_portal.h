#pragma once

#include "platform/portals/portal_shortcut_hold.h"
#include "runtime/async/clock.h"

#include <qcoro/qcorotask.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace qv::platform {

// How a combination fared with the GlobalShortcuts portal.
enum class ShortcutBinding {
    Bound,
    // The portal cannot bind this combination (modifiers alone, fn): another source, or
    // another combination (a modifier with a letter: Control+Alt+D, Super+H), is needed.
    Unbindable,
    // No GlobalShortcuts portal runs on this desktop (sway, GNOME before 48).
    NoPortal,
    // The portal is there but refused or failed.
    Failed,
};

struct ShortcutBindResult {
    ShortcutBinding binding = ShortcutBinding::NoPortal;
    // What the desktop says the trigger is, where it said (shown to the user as it is).
    QString triggerDescription;
};

// The push-to-talk shortcut through the desktop's GlobalShortcuts portal (KDE Plasma 5.27
// and later, GNOME from 48). One session serves the application's life while the
// combination stays: the desktop keeps its shortcuts per session. A changed combination
// that the session does not take closes it for a new one (KDE keeps a session's first
// trigger). The hold is reported on `hold()`.
class GlobalShortcutsPortal final : public QObject {
    Q_OBJECT
public:
    // The shortcut's id for `trigger`: KDE keeps the trigger an id was first bound with,
    // so each trigger has its own id ("push-to-talk.CTRL_ALT_D"), the same from start to
    // start.
    static QString shortcutId(const QString &trigger);

    GlobalShortcutsPortal(QDBusConnection connection, Clock &clock, QObject *parent = nullptr);
    ~GlobalShortcutsPortal() override;

    // Binds `combination` (the app's key labels). A hold under way ends first. The session
    // is created by the first call that can bind; later calls rebind within it.
    QCoro::Task<ShortcutBindResult> bind(QStringList combination);

    // Whether the desktop offers the GlobalShortcuts portal at all, whatever it would bind.
    QCoro::Task<bool> isOffered();

    const PortalShortcutHold &hold() const { return _hold; }
    bool hasSession() const { return !_session.isEmpty(); }

private slots:
    void onActivated(const QDBusMessage &message);
    void onDeactivated(const QDBusMessage &message);
    void onSessionClosed(const QVariantMap &details);

private:
    QCoro::Task<bool> ensureSession(QString trigger);
    bool isOurs(const QDBusMessage &message) const;
    void forgetSession();
    // Ends the session with the portal too.
    void closeSession();

    QDBusConnection _connection;
    Clock &_clock;
    PortalShortcutHold _hold;
    QString _session; // object path; empty without one
    QString _shortcutId; // the id the session's shortcut has
    QDBusServiceWatcher _portalWatcher;
    quint64 _generation = 0; // bumped per bind, so that an older bind's answer is ignored
};

} // namespace qv::platform

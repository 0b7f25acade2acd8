#include "apps/desktop/native/accessibility_status_follower.h"

#include <QAccessible>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QtCore/private/qobject_p.h>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qspiaccessiblebridge_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

namespace qv {

namespace {

const QString kA11yService = QStringLiteral("org.a11y.Bus");
const QString kA11yPath = QStringLiteral("/org/a11y/bus");
const QString kStatusInterface = QStringLiteral("org.a11y.Status");
// Qt 6.4's watcher of the switches reads them in this slot, at start and whenever
// org.a11y.Bus appears on the session bus.
const char *const kReadAgain = "serviceRegistered()";

// Qt's AT-SPI bridge (on X11 and Wayland); other platforms (offscreen) have none.
QSpiAccessibleBridge *qtBridge()
{
    QPlatformIntegration *integration = QGuiApplicationPrivate::platformIntegration();
    return dynamic_cast<QSpiAccessibleBridge *>(integration ? integration->accessibility() : nullptr);
}

// The bridge is a QObject that its switch watcher signals.
QObject *qtSwitchWatcher()
{
    QObject *bridge = qtBridge();
    if (!bridge) {
        return nullptr;
    }
    for (QObject *sender : QObjectPrivate::get(bridge)->senderList()) {
        if (sender && sender->metaObject()->indexOfMethod(kReadAgain) >= 0) {
            return sender;
        }
    }
    return nullptr;
}

} // namespace

AccessibilityStatusFollower::AccessibilityStatusFollower(std::function<void(const QString &)> log, QObject *parent)
    : QObject(parent), _log(std::move(log)), _qtWatcher(qtSwitchWatcher())
{
    if (!_qtWatcher) {
        return;
    }
    const bool following = QDBusConnection::sessionBus().connect(
        kA11yService, kA11yPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
        this, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    if (_log) {
        _log(following ? QStringLiteral("[quorvane] Accessibility: following the desktop's accessibility switches")
                       : QStringLiteral("[quorvane] Accessibility: the desktop's accessibility switches cannot be followed; "
                                        "a screen reader started later will not find quorvane"));
    }
}

void AccessibilityStatusFollower::propertiesChanged(const QString &interface, const QVariantMap &changed,
                                                    const QStringList &invalidated)
{
    if (interface != kStatusInterface || !_qtWatcher) {
        return;
    }
    const QStringList switches{QStringLiteral("IsEnabled"), QStringLiteral("ScreenReaderEnabled")};
    bool switched = false;
    for (const QString &name : switches) {
        switched = switched || changed.contains(name) || invalidated.contains(name);
    }
    if (!switched) {
        return;
    }
    if (_log) {
        QStringList now;
        for (auto it = changed.begin(); it != changed.end(); ++it) {
            now << QStringLiteral("%1=%2").arg(it.key(), it.value().toBool() ? QStringLiteral("on") : QStringLiteral("off"));
        }
        _log(QStringLiteral("[quorvane] Accessibility: the desktop's accessibility switches changed (%1); joining or leaving the bus as they say").arg(now.join(u' ')));
    }
    QMetaObject::invokeMethod(_qtWatcher, "serviceRegistered", Qt::DirectConnection);

    // Where the desktop also names its accessibility bus on the X root window (AT_SPI_BUS,
    // as the launcher does on X11), Qt joined that bus at start and counts the switches as
    // on, while its bridge, made after, never heard it and stays quiet: reading the
    // switches again changes nothing then. Once one is on, a bridge on a joined bus that
    // is still quiet is told itself.
    bool on = false;
    for (const QString &name : switches) {
        on = on || changed.value(name).toBool();
    }
    QSpiAccessibleBridge *bridge = qtBridge();
    if (on && bridge && !QAccessible::isActive() && bridge->dBusConnection().isConnected()) {
        if (_log) {
            _log(QStringLiteral("[quorvane] Accessibility: already on the accessibility bus, publishing the screens"));
        }
        QMetaObject::invokeMethod(bridge, "enabledChanged", Qt::DirectConnection, Q_ARG(bool, true));
    }
}

} // namespace qv

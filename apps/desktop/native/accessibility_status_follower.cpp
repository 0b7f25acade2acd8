#include "apps/desktop/native/accessibility_status_follower.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QtCore/private/qobject_p.h>
#include <QtGui/private/qguiapplication_p.h>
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

// Qt's AT-SPI bridge (on X11 and Wayland) is a QObject that its switch watcher signals;
// other platforms (offscreen) have none.
QObject *qtSwitchWatcher()
{
    QPlatformIntegration *integration = QGuiApplicationPrivate::platformIntegration();
    QPlatformAccessibility *accessibility = integration ? integration->accessibility() : nullptr;
    auto *bridge = dynamic_cast<QObject *>(accessibility);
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
}

} // namespace qv

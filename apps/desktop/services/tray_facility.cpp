#include "apps/desktop/services/tray_facility.h"

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace qv {

QtTrayFacility::QtTrayFacility() : _icon(std::make_unique<QSystemTrayIcon>()), _menu(std::make_unique<QMenu>())
{
    _menu->setObjectName(QStringLiteral("TrayMenu"));
    QObject::connect(_icon.get(), &QSystemTrayIcon::activated, _icon.get(), [this](QSystemTrayIcon::ActivationReason reason) {
        if (!_listener) {
            return;
        }
        // Desktops report a click, not its press and release. A right click opens the
        // context menu by itself, so only the left one is passed on.
        if (reason == QSystemTrayIcon::Trigger) {
            _listener(TrayEvent{TrayEvent::Kind::leftMouseDown, {}});
        }
    });
}

QtTrayFacility::~QtTrayFacility() = default;

bool QtTrayFacility::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayFacility::setIcon(const QString &assetPath, bool, int)
{
    // Linux trays scale the image themselves and know no template images.
    _icon->setIcon(QIcon(assetPath));
    _icon->show();
}

void QtTrayFacility::setToolTip(const QString &toolTip)
{
    _icon->setToolTip(toolTip);
}

QString QtTrayFacility::newItemId()
{
    return QString::number(_nextItemId++);
}

void QtTrayFacility::setContextMenu(std::vector<TrayMenuItem> items)
{
    _items = std::move(items);
    _menu->clear();
    for (const TrayMenuItem &item : _items) {
        QAction *action = _menu->addAction(item.label);
        action->setObjectName(QStringLiteral("TrayMenuItem_") + item.key);
        action->setEnabled(item.enabled);
        const QString id = item.id;
        QObject::connect(action, &QAction::triggered, _menu.get(), [this, id] {
            if (_listener) {
                _listener(TrayEvent{TrayEvent::Kind::menuItemClick, id});
            }
        });
    }
    _icon->setContextMenu(_menu.get());
}

void QtTrayFacility::popUpContextMenu()
{
    _menu->popup(QCursor::pos());
}

void QtTrayFacility::setListener(std::function<void(const TrayEvent &)> listener)
{
    _listener = std::move(listener);
}

void QtTrayFacility::destroy()
{
    _icon->hide();
}

} // namespace qv

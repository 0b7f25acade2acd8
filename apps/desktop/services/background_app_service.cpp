#include "apps/desktop/services/background_app_service.h"

#include "apps/desktop/services/tray_facility.h"
#include "apps/desktop/services/window_manager.h"

#include <QDebug>

namespace qv {

BackgroundAppService::BackgroundAppService(WindowManager &window, TrayFacility &tray, Labels labels,
                                           ExitProcess exitProcess)
    : _window(window), _tray(tray), _labels(std::move(labels)), _exitProcess(std::move(exitProcess))
{
}

void BackgroundAppService::initialize()
{
    _window.setPreventClose(true);
    _window.setCloseListener([this] { onWindowClose(); });
    _tray.setIcon(QString::fromLatin1(kTrayIconAsset), true, 18);
    _tray.setToolTip(QStringLiteral("quorvane."));
    _tray.setContextMenu({
        TrayMenuItem{_tray.newItemId(), QStringLiteral("open"), _labels.open, true},
        TrayMenuItem{_tray.newItemId(), QStringLiteral("quit"), _labels.quit, true},
    });
    _tray.setListener([this](const TrayEvent &event) { onTrayEvent(event); });
    if (!_tray.isAvailable()) {
        // Without a tray the window itself offers what the tray's menu would: Quit.
        // Starting quorvane again brings the window back (the native host's reopen).
        // Ctrl+Q as an application menu's Quit has it, also while a dialog covers the bar;
        // named outright, as not every platform theme binds the standard Quit key.
        const WindowMenuItem quit{QStringLiteral("quit"), _labels.quit, QKeySequence(Qt::CTRL | Qt::Key_Q)};
        _window.setMenu(QStringLiteral("quorvane"), {quit}, [this](const QString &key) {
            if (key == QLatin1StringView("quit")) {
                quitApp();
            }
        });
        qWarning("BackgroundAppService: this desktop shows no tray icons; closing the window minimises it, starting "
                 "quorvane again shows it, and its menu quits.");
    }
}

void BackgroundAppService::onWindowClose()
{
    // The process, the shortcut and everything signed in go on. Without a tray there
    // would be no way back to a hidden window, so it is only minimised then.
    if (_tray.isAvailable()) {
        _window.hide();
    } else {
        _window.minimize();
    }
}

void BackgroundAppService::onTrayEvent(const TrayEvent &event)
{
    switch (event.kind) {
    case TrayEvent::Kind::leftMouseDown:
    case TrayEvent::Kind::rightMouseDown:
        showMenu();
        break;
    case TrayEvent::Kind::menuItemClick:
        for (const TrayMenuItem &item : _tray.contextMenu()) {
            if (item.id == event.itemId) {
                if (item.key == QLatin1StringView("quit")) {
                    quitApp();
                } else {
                    show();
                }
                return;
            }
        }
        break;
    case TrayEvent::Kind::leftMouseUp:
    case TrayEvent::Kind::rightMouseUp:
        break;
    }
}

void BackgroundAppService::show()
{
    _window.show();
    _window.focus();
}

void BackgroundAppService::quitApp()
{
    _tray.destroy();
    _exitProcess(0);
}

void BackgroundAppService::showMenu()
{
    _tray.popUpContextMenu();
}

} // namespace qv

#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace qv {

struct TrayMenuItem {
    QString id; // made by the facility, unique within the process; clicks report it
    QString key;
    QString label;
    bool enabled = true;
};

// What happens to the tray icon and its menu.
struct TrayEvent {
    enum class Kind { leftMouseDown, leftMouseUp, rightMouseDown, rightMouseUp, menuItemClick };
    Kind kind;
    QString itemId; // with menuItemClick
};

// The menu-bar tray: one icon with a tooltip and a context menu.
class TrayFacility {
public:
    virtual ~TrayFacility() = default;

    // Whether the desktop shows tray icons at all.
    virtual bool isAvailable() const = 0;
    // `assetPath` names the image among the app's assets; a template image follows the
    // desktop's light or dark look where the desktop supports that.
    virtual void setIcon(const QString &assetPath, bool isTemplate, int size) = 0;
    virtual void setToolTip(const QString &toolTip) = 0;
    virtual QString newItemId() = 0;
    virtual void setContextMenu(std::vector<TrayMenuItem> items) = 0;
    virtual const std::vector<TrayMenuItem> &contextMenu() const = 0;
    virtual void popUpContextMenu() = 0;
    virtual void setListener(std::function<void(const TrayEvent &)> listener) = 0;
    // Takes the icon off the tray.
    virtual void destroy() = 0;
};

// The tray through Qt's system tray icon.
class QtTrayFacility final : public TrayFacility {
public:
    QtTrayFacility();
    ~QtTrayFacility() override;

    bool isAvailable() const override;
    void setIcon(const QString &assetPath, bool isTemplate, int size) override;
    void setToolTip(const QString &toolTip) override;
    QString newItemId() override;
    void setContextMenu(std::vector<TrayMenuItem> items) override;
    const std::vector<TrayMenuItem> &contextMenu() const override { return _items; }
    void popUpContextMenu() override;
    void setListener(std::function<void(const TrayEvent &)> listener) override;
    void destroy() override;

private:
    std::unique_ptr<QSystemTrayIcon> _icon;
    std::unique_ptr<QMenu> _menu;
    std::vector<TrayMenuItem> _items;
    std::function<void(const TrayEvent &)> _listener;
    int _nextItemId = 1;
};

} // namespace qv

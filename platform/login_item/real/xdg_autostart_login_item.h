#pragma once

#include "platform/login_item/login_item_service.h"

#include <QString>

namespace qv::platform {

// The login item of a freedesktop.org session: a desktop entry in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that starts
// the given executable at login.
class XdgAutostartLoginItem final : public LoginItemService {
public:
    explicit XdgAutostartLoginItem(QString executablePath);

    bool isSupported() const override { return true; }
    LoginItemStatus status() const override;
    void registerItem() override;
    void unregisterItem() override;

    // Where the entry lives, read from the environment at each call.
    static QString entryPath();
    // The entry's Exec value for `executablePath`, quoted for desktop entries.
    static QString execValue(const QString &executablePath);

private:
    QString _executablePath;
};

} // namespace qv::platform

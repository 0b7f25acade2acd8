#pragma once

#include "apps/desktop/native/native_platform.h"
#include "platform/audio/audio_system.h"
#include "platform/accessibility/real/atspi_accessibility.h"
#include "platform/diagnostics/real/stderr_diagnostic_log.h"
#include "platform/login_item/real/xdg_autostart_login_item.h"
#include "platform/pasteboard/real/qt_pasteboard.h"
#include "platform/permissions/real/desktop_permission_checks.h"
#include "platform/pointer/real/qt_pointer.h"
#include "platform/screens/real/qt_screens.h"
#include "platform/workspace/real/qt_workspace.h"
#include "runtime/async/clock.h"

#include <QStringList>

#include <memory>
#include <vector>
#ifdef QUORVANE_HAVE_X11_KEYBOARD
#include "platform/keyboard/real/x11_keyboard.h"
#else
#include "platform/keyboard/real/no_keyboard.h"
#endif

namespace qv::platform {
class CommandPushToTalkSource;
class DesktopPortals;
class PasteRoute;
class PushToTalkSource;
} // namespace qv::platform

namespace qv {

class KeyboardDevicesPreference;

// The facilities this system really has, for the program. Needs the application object.
class RealPlatform {
public:
    // With simulated microphones (see simulatedMicrophone()) audio comes from them
    // instead of the sound system; AudioSystemError for a description that names none.
    explicit RealPlatform(const QString &executablePath, const QStringList &simulatedMicrophones = {});
    // Hands the clipboard on if this application holds it (see X11ClipboardHandOver).
    ~RealPlatform();
    RealPlatform(const RealPlatform &) = delete;
    RealPlatform &operator=(const RealPlatform &) = delete;

    NativePlatform facilities();
    // Where the `--push-to-talk` commands a later start hands over go.
    platform::CommandPushToTalkSource &pushToTalkCommands() { return *_pushToTalkCommands; }

private:
    SystemClock _clock;
    platform::DesktopPermissionChecks _permissions;
    platform::XdgAutostartLoginItem _loginItem;
    platform::QtScreens _screens;
    platform::QtWorkspace _workspace;
    platform::QtPointer _pointer;
#ifdef QUORVANE_HAVE_X11_KEYBOARD
    platform::X11Keyboard _keyboard;
#else
    platform::NoKeyboard _keyboard;
#endif
    platform::AtspiAccessibility _accessibility;
    platform::QtPasteboard _pasteboard;
    platform::QtPasteboard _primarySelection{QClipboard::Selection};
    platform::StderrDiagnosticLog _log;
    std::unique_ptr<platform::AudioSystem> _audio;
    // A Wayland desktop's portals; before the sources and routes that use them.
    std::unique_ptr<platform::DesktopPortals> _desktopPortals;
    // What this desktop offers besides X, chosen at run time.
    std::vector<std::unique_ptr<platform::PushToTalkSource>> _pushToTalkSources;
    std::vector<std::unique_ptr<platform::PasteRoute>> _pasteRoutes;
    platform::CommandPushToTalkSource *_pushToTalkCommands = nullptr;
    std::unique_ptr<KeyboardDevicesPreference> _keyboardDevices;
    bool _waylandSession = false;
};

} // namespace qv

/*
 * Gathers the operating-system facilities for the running program and owns them for its lifetime.
 * Construction picks the audio system, works out whether this is a Wayland session and, if so,
 * adds the portals' push-to-talk sources and paste routes and, where built in, the keyboard
 * devices. The rest of the host receives a bundle of references and borrowed pointers, so this
 * object has to outlive whatever uses that bundle. Destruction first tries to hand the clipboard
 * on.
 */
#include "real_platform.h"

#include "apps/desktop/native/keyboard_devices_preference.h"
#include "platform/audio/real/qt_audio_system.h"
#include "platform/audio/sim/simulated_microphones.h"
#include "platform/pasteboard/paste_route.h"
#include "platform/portals/desktop_portals.h"
#ifdef QUORVANE_HAVE_X11_KEYBOARD
#include "platform/keyboard/real/keyboard_devices_source.h"
#endif
#include "platform/push_to_talk/command_push_to_talk_source.h"
#ifdef QUORVANE_HAVE_X11_CLIPBOARD
#include "platform/pasteboard/real/x11_clipboard_hand_over.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>

namespace qv {

RealPlatform::RealPlatform(const QString &executablePath, const QStringList &simulatedMicrophones)
    : _loginItem(executablePath)
    , _pointer(_clock)
#ifdef QUORVANE_HAVE_X11_KEYBOARD
    , _keyboard(_clock)
#endif
{
    if (simulatedMicrophones.isEmpty()) {
        _audio = std::make_unique<platform::QtAudioSystem>(_clock);
    } else {
        // Kept under its concrete type until the microphones are added, then moved into the
        // general audio pointer.
        auto simulated = std::make_unique<platform::SimAudioSystem>(_clock);
        platform::addSimulatedMicrophones(*simulated, simulatedMicrophones);
        _audio = std::move(simulated);
    }
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Either variable is enough. An empty WAYLAND_DISPLAY counts as unset, so with
    // XDG_SESSION_TYPE at x11 the result is false.
    _waylandSession = !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty()
        || environment.value(QStringLiteral("XDG_SESSION_TYPE")) == QLatin1StringView("wayland");
    // A desktop shortcut that ran the command once stays set up for later runs.
    QString state = environment.value(QStringLiteral("XDG_STATE_HOME"));
    // With XDG_STATE_HOME unset and HOME at /home/user, the marker path becomes
    // /home/user/.local/state/quorvane/desktop-shortcut-ran. With neither set, the source gets a
    // null path.
    if (state.isEmpty() && !environment.value(QStringLiteral("HOME")).isEmpty()) {
        state = environment.value(QStringLiteral("HOME")) + QStringLiteral("/.local/state");
    }
    auto commands = std::make_unique<platform::CommandPushToTalkSource>(
        state.isEmpty() ? QString() : state + QStringLiteral("/quorvane/desktop-shortcut-ran"));
    // The typed pointer is taken before ownership moves into the list, and stays valid as long as
    // the list holds the source. This source is added on X11 sessions too.
    _pushToTalkCommands = commands.get();
    _pushToTalkSources.push_back(std::move(commands));
    if (_waylandSession) {
        _desktopPortals = std::make_unique<platform::DesktopPortals>(_clock, QDBusConnection::sessionBus());
        for (auto &source : _desktopPortals->sources()) {
            _pushToTalkSources.push_back(std::move(source));
        }
        for (auto &route : _desktopPortals->routes()) {
            _pasteRoutes.push_back(std::move(route));
        }
#ifdef QUORVANE_HAVE_X11_KEYBOARD
        // The keyboard devices are read only while the user has their reading on (users in
        // the input group): the one way to watch a combination of modifiers alone here.
        const QString preferences = KeyboardDevicesPreference::defaultFile();
        auto devices = std::make_unique<platform::KeyboardDevicesSource>(
            [] { return std::make_unique<platform::EvdevKeyboard>(); }, KeyboardDevicesPreference::isOn(preferences));
        // The preference is given the source before the move below; moving the unique pointer
        // leaves the object where it is. As the later member, the preference is destroyed before
        // the sources.
        _keyboardDevices = std::make_unique<KeyboardDevicesPreference>(preferences, *devices);
        _pushToTalkSources.push_back(std::move(devices));
#endif
    }
}

// The body runs before the members are destroyed, so the log can still be written to here.
RealPlatform::~RealPlatform()
{
#ifdef QUORVANE_HAVE_X11_CLIPBOARD
    using platform::X11ClipboardHandOver;
    const QString keeper = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("ClipboardKeeper"));
    switch (X11ClipboardHandOver::handOver(keeper)) {
    case X11ClipboardHandOver::Outcome::keeper:
        _log.write(QStringLiteral("[quorvane] Clipboard: content handed to the keeper"));
        break;
    case X11ClipboardHandOver::Outcome::failed:
        _log.write(QStringLiteral("[quorvane] Clipboard: content could not be handed on, it ends with quorvane"));
        break;
    // Neither outcome is logged.
    case X11ClipboardHandOver::Outcome::manager:
    case X11ClipboardHandOver::Outcome::notOwner:
        break;
    }
#endif
}

NativePlatform RealPlatform::facilities()
{
    // The bundle gets plain pointers in the same order as the owning list; ownership stays here.
    std::vector<platform::PushToTalkSource *> sources;
    for (const auto &source : _pushToTalkSources) {
        sources.push_back(source.get());
    }
    std::vector<platform::PasteRoute *> routes;
    for (const auto &route : _pasteRoutes) {
        routes.push_back(route.get());
    }
    // Filled by position, so the order must match the fields of NativePlatform. The last pointer
    // is null when no keyboard device source was set up.
    return {_permissions, _loginItem, _screens, _workspace, _pointer, _clock, _keyboard, _accessibility, _pasteboard, _primarySelection, _log, *_audio,
            std::move(sources), std::move(routes), _waylandSession, _keyboardDevices.get()};
}

} // namespace qv

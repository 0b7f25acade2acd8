#include "real_platform.h"

#include "platform/audio/real/qt_audio_system.h"
#include "platform/audio/sim/simulated_microphones.h"
#ifdef QUORVANE_HAVE_X11_CLIPBOARD
#include "platform/pasteboard/real/x11_clipboard_hand_over.h"
#endif

#include <QCoreApplication>
#include <QDir>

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
        auto simulated = std::make_unique<platform::SimAudioSystem>(_clock);
        platform::addSimulatedMicrophones(*simulated, simulatedMicrophones);
        _audio = std::move(simulated);
    }
}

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
    case X11ClipboardHandOver::Outcome::manager:
    case X11ClipboardHandOver::Outcome::notOwner:
        break;
    }
#endif
}

NativePlatform RealPlatform::facilities()
{
    return {_permissions, _loginItem, _screens, _workspace, _pointer, _clock, _keyboard, _accessibility, _pasteboard, _primarySelection, _log, *_audio};
}

} // namespace qv

#include "real_platform.h"

#include "platform/audio/real/qt_audio_system.h"
#include "platform/audio/sim/simulated_microphones.h"

namespace qv {

RealPlatform::RealPlatform(const QString &executablePath, const QStringList &simulatedMicrophones)
    : _loginItem(executablePath)
    , _pointer(_clock)
#ifdef QUORVANE_HAVE_X11_KEYBOARD
    , _keyboard(_clock)
#endif
{
    if (simulatedMicrophones.isEmpty()) {
        _audio = std::make_unique<platform::QtAudioSystem>();
    } else {
        auto simulated = std::make_unique<platform::SimAudioSystem>(_clock);
        platform::addSimulatedMicrophones(*simulated, simulatedMicrophones);
        _audio = std::move(simulated);
    }
}

NativePlatform RealPlatform::facilities()
{
    return {_permissions, _loginItem, _screens, _workspace, _pointer, _clock, _keyboard, _accessibility, _pasteboard, _log, *_audio};
}

} // namespace qv

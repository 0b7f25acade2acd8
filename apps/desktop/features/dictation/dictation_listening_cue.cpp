#include "apps/desktop/features/dictation/dictation_listening_cue.h"

#include "apps/desktop/features/dictation/dictation_sound_repository.h"
#include "runtime/async/spawn.h"

namespace qv {

DictationListeningCue::DictationListeningCue(DictationSoundRepository &sounds, SoundsEnabled soundsEnabled,
                                             std::weak_ptr<ErrorReporter> errors)
    : _sounds(sounds), _soundsEnabled(std::move(soundsEnabled)), _errors(std::move(errors))
{
}

void DictationListeningCue::listen(const Stream<bool> &capturing)
{
    _capturing = capturing.listen([this](bool now) { playListeningCue(now); });
}

void DictationListeningCue::playListeningCue(bool capturing)
{
    if (_soundsEnabled && _soundsEnabled() == false) {
        return;
    }
    spawn(_sounds.play(capturing ? DictationSound::start : DictationSound::stop), _errors,
          QStringLiteral("DictationListeningCue"));
}

} // namespace qv

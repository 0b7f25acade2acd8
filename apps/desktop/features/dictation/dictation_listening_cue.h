#pragma once

#include "runtime/async/stream.h"

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class DictationSoundRepository;
class ErrorReporter;

// Plays the start cue when the microphone starts capturing for a dictation and the stop
// cue when it stops, unless the user turned the dictation sounds off.
class DictationListeningCue {
public:
    // The user's "dictation sounds" setting as cached now: none when no settings are
    // cached or the setting is absent (both mean on).
    using SoundsEnabled = std::function<std::optional<bool>()>;

    DictationListeningCue(DictationSoundRepository &sounds, SoundsEnabled soundsEnabled,
                          std::weak_ptr<ErrorReporter> errors);

    // Follows `capturing` (true while the microphone captures) from now on; replaces an
    // earlier one.
    void listen(const Stream<bool> &capturing);
    // Plays nothing more.
    void stop() { _capturing.cancel(); }

    // One change of the capturing flag.
    void playListeningCue(bool capturing);

private:
    DictationSoundRepository &_sounds;
    SoundsEnabled _soundsEnabled;
    std::weak_ptr<ErrorReporter> _errors;
    StreamSubscription _capturing;
};

} // namespace qv

#pragma once

#include "apps/desktop/features/dictation/dictation_sound.h"
#include "apps/desktop/features/dictation/sound_player.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>

namespace qv {

class ErrorReporter;

// Loads the two cues once and plays them. A cue never fails a dictation: every
// failure of the player while loading or playing is reported and otherwise ignored,
// and a sound that did not load is simply not played.
class DictationSoundService {
public:
    DictationSoundService(std::shared_ptr<SoundPlayer> player, std::weak_ptr<ErrorReporter> errors);
    ~DictationSoundService();
    DictationSoundService(const DictationSoundService &) = delete;
    DictationSoundService &operator=(const DictationSoundService &) = delete;

    // Starts loading the first time; every call waits for that same load.
    QCoro::Task<void> preload();
    // Waits for the load, then starts the sound; does not wait for it to end.
    QCoro::Task<void> play(DictationSound sound);
    // Waits for a started load, frees every loaded sound and shuts the player down; a
    // failure here reaches the caller.
    QCoro::Task<void> dispose();

    struct Load;

private:
    QCoro::Task<void> load(std::shared_ptr<Load> state);
    void log(std::exception_ptr error) const;

    std::shared_ptr<SoundPlayer> _player;
    std::weak_ptr<ErrorReporter> _errors;
    std::map<DictationSound, SoundSource> _sources;
    std::shared_ptr<Load> _load;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

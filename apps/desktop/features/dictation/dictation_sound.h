#pragma once

#include <QString>

#include <array>

namespace qv {

// The two cues: the microphone started or stopped listening.
enum class DictationSound { start, stop };

inline constexpr std::array<DictationSound, 2> kDictationSounds{DictationSound::start, DictationSound::stop};

// The sound's asset in the app's assets.
inline QString assetPath(DictationSound sound)
{
    return sound == DictationSound::start ? QStringLiteral("assets/sounds/dictation_start.wav")
                                          : QStringLiteral("assets/sounds/dictation_stop.wav");
}

} // namespace qv

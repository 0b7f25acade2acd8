#pragma once

#include "platform/audio/sim/sim_audio_system.h"

#include <QStringList>

namespace qv::platform {

// A microphone for a run without sound hardware, from a short description:
// "tone" or "tone:<hertz>" (a sine tone), "silence", or "wav:<path>" (a WAV file of
// 16-bit PCM, played over and over). AudioSystemError for anything else.
SimAudioDevice simulatedMicrophone(const QString &description, AudioObjectId objectId);

// Adds one microphone per description, the first one being the default input.
void addSimulatedMicrophones(SimAudioSystem &system, const QStringList &descriptions);

} // namespace qv::platform

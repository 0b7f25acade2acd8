#pragma once

#include "runtime/core/error.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>

namespace qv {

// The sound player could not do what it was asked (no such asset, an undecodable one,
// a source it does not know, playing before it was initialised).
class SoundPlayerError : public Error {
public:
    using Error::Error;
};

// One loaded sound, ready to play at once.
struct SoundSource {
    std::uint64_t id = 0;
    friend bool operator==(const SoundSource &, const SoundSource &) = default;
};

// A low-latency player of short sounds from the app's assets.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;

    virtual QCoro::Task<void> initialize() = 0;
    // `assetPath` is relative to the app's assets root ("assets/sounds/x.wav").
    virtual QCoro::Task<SoundSource> loadAsset(QString assetPath) = 0;
    // Plays once at normal volume and returns without waiting for the end.
    virtual void play(SoundSource source) = 0;
    virtual QCoro::Task<void> disposeSource(SoundSource source) = 0;
    virtual QCoro::Task<void> deinitialize() = 0;
};

} // namespace qv

#pragma once

#include "apps/desktop/features/dictation/sound_player.h"

#include <QString>

#include <chrono>
#include <map>
#include <memory>

class QSoundEffect;

namespace qv {

class Clock;

// Plays the app's sounds through Qt's low-latency sound effect. Assets are read from
// the app's resources (":/" + path); each source is one decoded, ready effect.
class QtSoundPlayer final : public SoundPlayer {
public:
    // How long an asset may take to decode before its load fails.
    static constexpr std::chrono::seconds loadLimit{5};

    // `assetsRoot` is where asset paths start; the app's resources unless a test says otherwise.
    explicit QtSoundPlayer(Clock &clock, QString assetsRoot = QStringLiteral(":/"));
    ~QtSoundPlayer() override;

    QCoro::Task<void> initialize() override;
    QCoro::Task<SoundSource> loadAsset(QString assetPath) override;
    void play(SoundSource source) override;
    QCoro::Task<void> disposeSource(SoundSource source) override;
    QCoro::Task<void> deinitialize() override;

private:
    Clock &_clock;
    QString _assetsRoot;
    bool _initialized = false;
    std::uint64_t _lastId = 0;
    std::map<std::uint64_t, std::unique_ptr<QSoundEffect>> _effects;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

#include "apps/desktop/features/dictation/dictation_sound_service.h"

#include "runtime/async/spawn.h"
#include "runtime/async/stream.h"
#include "runtime/core/error_reporter.h"

namespace qv {

namespace {
const QString kOrigin = QStringLiteral("DictationSoundService");
} // namespace

// One load for the life of the service; those who wait for it share it.
struct DictationSoundService::Load {
    bool done = false;
    StreamController<bool> finished = StreamController<bool>::broadcast(Delivery::Sync);

};

namespace {

QCoro::Task<void> finishedLoad(std::shared_ptr<DictationSoundService::Load> load)
{
    if (!load->done) {
        const Stream<bool> finishing = load->finished.stream();
        co_await finishing.first();
    }
}

} // namespace

DictationSoundService::DictationSoundService(std::shared_ptr<SoundPlayer> player, std::weak_ptr<ErrorReporter> errors)
    : _player(std::move(player)), _errors(std::move(errors))
{
}

DictationSoundService::~DictationSoundService() = default;

QCoro::Task<void> DictationSoundService::preload()
{
    if (!_load) {
        _load = std::make_shared<Load>();
        spawn(load(_load), _errors, kOrigin);
    }
    const std::shared_ptr<Load> state = _load;
    co_await finishedLoad(state);
}

QCoro::Task<void> DictationSoundService::load(std::shared_ptr<Load> state)
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<SoundPlayer> player = _player;
    try {
        co_await player->initialize();
        for (DictationSound sound : kDictationSounds) {
            if (alive.expired()) {
                break;
            }
            const SoundSource source = co_await player->loadAsset(assetPath(sound));
            if (alive.expired()) {
                break;
            }
            _sources[sound] = source;
        }
    } catch (...) {
        // A sound not loaded by now stays absent for the life of the service.
        if (!alive.expired()) {
            log(std::current_exception());
        }
    }
    state->done = true;
    state->finished.add(true);
    state->finished.close();
}

QCoro::Task<void> DictationSoundService::play(DictationSound sound)
{
    const std::weak_ptr<bool> alive = _alive;
    co_await preload();
    if (alive.expired()) {
        co_return;
    }
    const auto found = _sources.find(sound);
    if (found == _sources.end()) {
        co_return;
    }
    try {
        _player->play(found->second);
    } catch (...) {
        log(std::current_exception());
    }
}

QCoro::Task<void> DictationSoundService::dispose()
{
    const std::weak_ptr<bool> alive = _alive;
    if (const std::shared_ptr<Load> state = _load) {
        co_await finishedLoad(state);
        if (alive.expired()) {
            co_return;
        }
    }
    const std::shared_ptr<SoundPlayer> player = _player;
    const std::map<DictationSound, SoundSource> sources = std::exchange(_sources, {});
    for (const auto &[sound, source] : sources) {
        co_await player->disposeSource(source);
    }
    co_await player->deinitialize();
}

void DictationSoundService::log(std::exception_ptr error) const
{
    reportHandledError(_errors, error, kOrigin);
}

} // namespace qv

#pragma once

#include "apps/desktop/features/dictation/dictation_sound_service.h"

#include <memory>

namespace qv {

// The cues as the dictation orchestrator uses them.
class DictationSoundRepository {
public:
    explicit DictationSoundRepository(std::shared_ptr<DictationSoundService> service) : _service(std::move(service)) {}

    QCoro::Task<void> preload() { return _service->preload(); }
    QCoro::Task<void> play(DictationSound sound) { return _service->play(sound); }
    QCoro::Task<void> dispose() { return _service->dispose(); }

private:
    std::shared_ptr<DictationSoundService> _service;
};

} // namespace qv

#pragma once

#include "packages/common/features/realtime_transcription/realtime_transcription_repository.h"

#include <memory>

namespace qv {

// The session engine as the dictation orchestrator uses it.
class DictationSessionEngine {
public:
    virtual ~DictationSessionEngine() = default;

    virtual QCoro::Task<std::shared_ptr<RealtimeDictationSession>> startDictation(
        RealtimeTranscriptionSessionConfig configuration, RealtimeTranscriptionRepository::ContextProvider contextProvider,
        RealtimeTranscriptionRepository::SelectedText selectedText) = 0;
    virtual QCoro::Task<void> releasePausedCapture() = 0;
    // True while the microphone captures for a session.
    virtual ValueNotifier<bool> &capturing() = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

// The realtime transcription repository behind that interface.
class RealtimeDictationEngine final : public DictationSessionEngine {
public:
    explicit RealtimeDictationEngine(RealtimeTranscriptionRepository::Dependencies dependencies)
        : _repository(std::move(dependencies))
    {
    }

    QCoro::Task<std::shared_ptr<RealtimeDictationSession>> startDictation(
        RealtimeTranscriptionSessionConfig configuration, RealtimeTranscriptionRepository::ContextProvider contextProvider,
        RealtimeTranscriptionRepository::SelectedText selectedText) override
    {
        return _repository.startDictation(std::move(configuration), std::move(contextProvider), std::move(selectedText));
    }
    QCoro::Task<void> releasePausedCapture() override { return _repository.releasePausedCapture(); }
    ValueNotifier<bool> &capturing() override { return _repository.capturing(); }
    QCoro::Task<void> dispose() override { return _repository.dispose(); }

private:
    RealtimeTranscriptionRepository _repository;
};

} // namespace qv

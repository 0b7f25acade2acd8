#pragma once

#include "packages/common/features/realtime_transcription/realtime_transcription_service.h"
#include "packages/common/features/realtime_transcription/realtime_transcription_session_config.h"
#include "packages/common/features/realtime_transcription/transcription_event.h"
#include "packages/common/services_api/transcript_correction_request.h"
#include "packages/common/utils/value_notifier.h"
#include "runtime/async/clock.h"
#include "runtime/async/stream.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

class AnalyticsService;
class ErrorReporter;
class RecordPlatform;
class TranscriptCorrectionApiService;

// One dictation as the orchestrator sees it. Its event stream carries at most one
// event (the corrected text, or a failure) and then ends; it may also end without one
// (a cancel, nothing said).
class RealtimeDictationSession {
public:
    virtual ~RealtimeDictationSession() = default;

    // Single listener; delivered synchronously.
    virtual Stream<TranscriptionEvent> events() const = 0;
    // The level (0 to 1) of every captured chunk; broadcast, delivered synchronously.
    virtual Stream<double> audioLevel() const = 0;
    // Ends the capture (after a short drain) and waits until the session delivered its
    // text, failed or ended without text.
    virtual QCoro::Task<void> stop() = 0;
    // Ends the capture at once and drops the session: nothing is transcribed.
    virtual QCoro::Task<void> cancel() = 0;
};

// The level of a chunk of 16-bit little-endian mono PCM, 0 to 1: the root mean square
// of every 4th sample.
double computeRms(const QByteArray &pcm);

// The session engine between the dictation orchestrator and the microphone and speech
// service. Each push-to-talk becomes a session; sessions queue first in, first out
// over the one connection, and a session whose turn has not come yet keeps its audio
// (at most kAudioBufferLimit for all of them) until the ones before it have their text.
// Between dictations the microphone is only paused and the connection stays open, so
// the next dictation starts at once; both are released after a while without
// dictation. A microphone that delivers nothing is reopened (the chosen one, then the
// default one) before the session gives up. Every text goes through correction.
class RealtimeTranscriptionRepository {
public:
    static constexpr std::chrono::milliseconds kWatchdogTick{500};
    static constexpr std::chrono::seconds kAllowedSilence{2};
    // Right after a microphone opens it may take a while to deliver.
    static constexpr std::chrono::seconds kAllowedSilenceAfterOpening{6};
    static constexpr int kMaxRecoveries = 2;
    // How long a stop waits for the audio captured up to the key release.
    static constexpr std::chrono::milliseconds kDrain{250};
    static constexpr std::chrono::seconds kFinalizeLimit{5};
    static constexpr std::chrono::seconds kCaptureRelease{10};
    static constexpr std::chrono::seconds kConnectionRelease{15};
    static constexpr qint64 kAudioBufferLimit = 8 * 1024 * 1024;
    // 120 ms of 16-bit mono audio.
    static constexpr int kFrameMilliseconds = 120;

    // The text around the caret, asked for when the text is corrected.
    using ContextProvider = std::function<QCoro::Task<std::optional<TranscriptContext>>()>;
    // The text selected when the dictation started, asked for once when the text is
    // corrected: a value (even an empty one) makes the words an editing instruction.
    using SelectedText = std::function<QCoro::Task<std::optional<QString>>()>;

    struct Dependencies {
        // The speech connection; owned, disposed with the repository.
        std::unique_ptr<RealtimeTranscriptionService> transport;
        // Serves the repository's own recorder.
        std::shared_ptr<RecordPlatform> recordPlatform;
        std::shared_ptr<const TranscriptCorrectionApiService> correction;
        // Shared: the engine's work keeps it alive while it runs, also after its window is gone.
        std::shared_ptr<Clock> clock;
        std::weak_ptr<ErrorReporter> errors{};
        std::weak_ptr<AnalyticsService> analytics{};
    };

    explicit RealtimeTranscriptionRepository(Dependencies dependencies);
    // Leaves what still runs to finish by itself; call dispose() first.
    ~RealtimeTranscriptionRepository();
    RealtimeTranscriptionRepository(const RealtimeTranscriptionRepository &) = delete;
    RealtimeTranscriptionRepository &operator=(const RealtimeTranscriptionRepository &) = delete;

    // Opens (or resumes) the microphone for a new session and queues it. Fails when no
    // microphone can be opened, or with StateError "Realtime session ended while
    // starting" when the session was failed meanwhile.
    QCoro::Task<std::shared_ptr<RealtimeDictationSession>> startDictation(RealtimeTranscriptionSessionConfig configuration,
                                                                          ContextProvider contextProvider,
                                                                          SelectedText selectedText);
    // Stops a paused microphone now (the input devices changed); nothing while one captures.
    QCoro::Task<void> releasePausedCapture();
    // True while the microphone captures for a session; changes only on real changes.
    ValueNotifier<bool> &capturing();
    // The correction request for a text: in edit mode `instructions` are the spoken
    // words and `text` the selection.
    QCoro::Task<QString> correctText(RealtimeTranscriptionSessionConfig configuration,
                                     std::optional<TranscriptContext> context, std::optional<QString> instructions,
                                     QString text);
    // Ends the queued sessions without events, stops the microphone, closes the
    // connection and releases the recorder.
    QCoro::Task<void> dispose();

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

} // namespace qv

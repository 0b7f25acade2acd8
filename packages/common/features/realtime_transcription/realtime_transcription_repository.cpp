#include "packages/common/features/realtime_transcription/realtime_transcription_repository.h"

#include "packages/capturio/audio_recorder.h"
#include "packages/common/services/analytics/analytics_event_logger.h"
#include "packages/common/services_api/transcript_correction_api_service.h"
#include "packages/common/utils/completer.h"
#include "runtime/async/spawn.h"
#include "runtime/async/state_error.h"
#include "runtime/core/error_reporter.h"

#include <QList>
#include <QtEndian>

#include <cmath>
#include <deque>

namespace qv {

namespace {

const QString kOrigin = QStringLiteral("RealtimeTranscriptionRepository");

using namespace transcription_errors;

void developerLog(const QString &line)
{
    qInfo().noquote() << QStringLiteral("[RealtimeTranscriptionRepository] ") + line;
}

// A failure of the engine that is not fatal: a fixed message, and the failure beneath
// it with where it was caught.
TranscriptionError engineError(const char *message, std::exception_ptr cause = nullptr)
{
    TranscriptionError error;
    error.errorMessage = QString::fromLatin1(message);
    error.cause = cause;
    if (cause) {
        error.stackTrace = crash::StackTrace::current(1);
    }
    return error;
}

// Two committed pieces of one utterance; each comes trimmed, so a space goes between.
QString joinedText(const QString &before, const QString &after)
{
    if (before.isEmpty()) {
        return after;
    }
    if (after.isEmpty()) {
        return before;
    }
    return before + QLatin1Char(' ') + after;
}

// What crash reporting gets for an engine error: its cause, or the error itself.
std::exception_ptr reportable(const TranscriptionError &error)
{
    if (error.cause) {
        return error.cause;
    }
    return std::make_exception_ptr(StateError(error.errorMessage.toStdString()));
}

} // namespace

double computeRms(const QByteArray &pcm)
{
    const qsizetype samples = pcm.size() / 2;
    if (samples == 0) {
        return 0;
    }
    // Every 4th sample is enough for a level meter, and a quarter of the work.
    const auto *bytes = reinterpret_cast<const uchar *>(pcm.constData());
    double squares = 0;
    qsizetype read = 0;
    for (qsizetype i = 0; i < samples; i += 4) {
        const double value = qFromLittleEndian<qint16>(bytes + 2 * i) / 32768.0;
        squares += value * value;
        ++read;
    }
    return std::sqrt(squares / double(read));
}

// Whether the session's capture runs; a microphone recovery only makes sense while it does.
enum class RealtimeDictationStatus { listening, finishing };

enum class SessionState {
    recording,           // capturing; frames go to the connection or to the buffer
    waitingForTransport, // capture stopped; waits to be the head with a configured connection
    awaitingCommit,      // the finalize message went out; waits for the end marker
    correcting,          // its text arrived; it left the queue and waits for the correction
    terminating,         // being removed (cancel, failure, disposal)
    closed,              // final: its streams are closed
};

// Calls back when the microphone has been silent for longer than allowed.
class AudioWatchdog {
public:
    AudioWatchdog(Clock &clock, std::function<void()> onSilence) : _clock(clock), _onSilence(std::move(onSilence)) {}

    void watch(bool freshlyOpened)
    {
        _allowedSilence = freshlyOpened ? RealtimeTranscriptionRepository::kAllowedSilenceAfterOpening
                                        : RealtimeTranscriptionRepository::kAllowedSilence;
        _lastHeard = _clock.now();
        if (!_check.isActive()) {
            _check = _clock.periodic(RealtimeTranscriptionRepository::kWatchdogTick, [this] {
                if (_clock.now() - _lastHeard > _allowedSilence) {
                    _onSilence();
                }
            });
        }
    }

    void heard()
    {
        _lastHeard = _clock.now();
        _allowedSilence = RealtimeTranscriptionRepository::kAllowedSilence;
    }

    void stop() { _check.cancel(); }

private:
    Clock &_clock;
    std::function<void()> _onSilence;
    Clock::TimePoint _lastHeard{};
    Clock::Duration _allowedSilence = RealtimeTranscriptionRepository::kAllowedSilence;
    Timer _check;
};

class DictationSession;
using SessionPtr = std::shared_ptr<DictationSession>;

struct RealtimeTranscriptionRepository::Core : std::enable_shared_from_this<Core> {
    explicit Core(Dependencies dependencies);

    // First, so it goes last: the core's work keeps it, and the transport's timers run on it.
    const std::shared_ptr<Clock> clockOwner;
    std::unique_ptr<RealtimeTranscriptionService> transport;
    std::shared_ptr<RecordPlatform> recordPlatform;
    std::shared_ptr<AudioRecorder> recorder;
    std::shared_ptr<const TranscriptCorrectionApiService> correction;
    Clock &clock;
    std::weak_ptr<ErrorReporter> errors;
    AnalyticsEventLogger analytics;
    AudioWatchdog watchdog;
    std::deque<SessionPtr> queue;
    ValueNotifier<bool> capturing{false};
    StreamSubscription transportEvents;
    StreamSubscription audioSubscription;
    std::optional<RealtimeAudioDevice> captureDevice;
    SessionPtr capturingSession;
    // Completed by the next chunk while a stop drains.
    std::shared_ptr<Completer<void>> drainCompleter;
    // A reset of the recorder on its way; an open waits for it, so that the reset's
    // stop never lands on the capture the open has just resumed.
    std::shared_ptr<Completer<void>> resetting;
    Timer captureRelease;
    Timer connectionRelease;
    bool processing = false;
    bool disposed = false;
    int sampleRate = RealtimeTranscriptionSessionConfig::defaultSampleRate;

    void start(QCoro::Task<void> task) { spawn(std::move(task), errors, kOrigin); }
    void report(std::exception_ptr error) const { reportHandledError(errors, error, kOrigin); }
    bool isHead(const SessionPtr &session) const { return !queue.empty() && queue.front() == session; }
    void removeFromQueue(const SessionPtr &session) { std::erase(queue, session); }

    QCoro::Task<void> startCapture(SessionPtr session, std::optional<RealtimeAudioDevice> device);
    QCoro::Task<void> openCapture(SessionPtr session, std::optional<RealtimeAudioDevice> device);
    QCoro::Task<void> openCaptureSteps(SessionPtr session, std::optional<RealtimeAudioDevice> device);
    QCoro::Task<void> resetRecorder();
    QCoro::Task<void> stopCapture(SessionPtr session, bool drain);
    void scheduleCaptureRelease();
    QCoro::Task<void> releasePausedCapture();
    QCoro::Task<void> recoverCapture();
    void handleAudioChunk(const QByteArray &chunk);
    void sessionAudioChunk(const SessionPtr &session, const QByteArray &chunk);
    void acceptAudio(const SessionPtr &session, const QByteArray &frame);
    QCoro::Task<void> processSessionQueue();
    void scheduleConnectionRelease();
    void handleServiceEvent(const TranscriptionEvent &event);
    void completeTransportSession(const SessionPtr &session);
    QCoro::Task<void> failAllSessions(TranscriptionError error);
    QCoro::Task<void> removeSession(SessionPtr session, std::optional<TranscriptionError> failure);
    QCoro::Task<void> completeSession(SessionPtr session);
    QCoro::Task<QString> correctText(RealtimeTranscriptionSessionConfig configuration,
                                     std::optional<TranscriptContext> context, std::optional<QString> instructions,
                                     QString text);
    int frameLength() const { return sampleRate * 2 * kFrameMilliseconds / 1000; }
    qint64 bufferedBytes() const;
};

class DictationSession final : public RealtimeDictationSession, public std::enable_shared_from_this<DictationSession> {
public:
    using Core = RealtimeTranscriptionRepository::Core;

    DictationSession(std::weak_ptr<Core> engine, RealtimeTranscriptionSessionConfig configuration,
                     RealtimeTranscriptionRepository::ContextProvider contextProvider,
                     RealtimeTranscriptionRepository::SelectedText selectedText)
        : configuration(std::move(configuration))
        , contextProvider(std::move(contextProvider))
        , selectedText(std::move(selectedText))
        , _engine(std::move(engine))
    {
    }

    Stream<TranscriptionEvent> events() const override { return _events.stream(); }
    Stream<double> audioLevel() const override { return _levels.stream(); }

    QCoro::Task<void> stop() override
    {
        const SessionPtr self = shared_from_this();
        co_await stopCapture();
        co_await self->done.future();
    }

    QCoro::Task<void> cancel() override
    {
        const SessionPtr self = shared_from_this();
        if (state == SessionState::closed) {
            co_return;
        }
        const std::shared_ptr<Core> engine = _engine.lock();
        if (!engine) {
            complete();
            co_return;
        }
        if (!_stopCapture) {
            _stopCapture = runStopCapture(engine, false);
        }
        const Completer<void> stopping = *_stopCapture;
        co_await stopping.future();
        const std::optional<TranscriptionError> noFailure;
        co_await engine->removeSession(self, noFailure);
    }

    // The one stop of its capture, with the drain; every caller shares it.
    QCoro::Task<void> stopCapture()
    {
        if (!_stopCapture) {
            const std::shared_ptr<Core> engine = _engine.lock();
            if (!engine) {
                complete();
                co_return;
            }
            _stopCapture = runStopCapture(engine, true);
        }
        const Completer<void> stopping = *_stopCapture;
        co_await stopping.future();
    }

    void captureStopping() { status = RealtimeDictationStatus::finishing; }
    void captureStopped()
    {
        if (state != SessionState::terminating && state != SessionState::closed) {
            state = SessionState::waitingForTransport;
        }
    }

    void addLevel(double level)
    {
        if (!_levels.isClosed()) {
            _levels.add(level);
        }
    }

    void startFinalizeTimeout(Clock &clock, std::function<void()> onTimeout)
    {
        _finalizeTimer = clock.oneShot(RealtimeTranscriptionRepository::kFinalizeLimit, std::move(onTimeout));
    }
    void cancelFinalizeTimeout() { _finalizeTimer.cancel(); }

    void emit(TranscriptionEvent event)
    {
        if (state != SessionState::closed) {
            _events.add(std::move(event));
        }
    }

    void fail(TranscriptionError error)
    {
        if (state != SessionState::closed) {
            emit(std::move(error));
            complete();
        }
    }

    void complete()
    {
        if (state == SessionState::closed) {
            return;
        }
        state = SessionState::closed;
        _finalizeTimer.cancel();
        if (!done.isCompleted()) {
            done.complete();
        }
        _events.close();
        _levels.close();
    }

    void dispose()
    {
        if (state != SessionState::closed) {
            state = SessionState::terminating;
            complete();
        }
    }

    const RealtimeTranscriptionSessionConfig configuration;
    const RealtimeTranscriptionRepository::ContextProvider contextProvider;
    const RealtimeTranscriptionRepository::SelectedText selectedText;
    QList<QByteArray> bufferedChunks;
    qint64 bufferedBytes = 0;
    // More audio waited than the buffer limit allows; the session is being removed.
    bool overflowed = false;
    RealtimeDictationStatus status = RealtimeDictationStatus::listening;
    Completer<void> done;
    // Audio not yet cut into a frame.
    QByteArray frameBuilder;
    int recoveryAttempts = 0;
    // Its raw text once known. Also what the service committed for it on its own, before
    // the end marker that its finalize message asked for.
    QString pendingText;
    SessionState state = SessionState::recording;

private:
    // Starts the stop; the completer carries its outcome to every caller.
    Completer<void> runStopCapture(std::shared_ptr<Core> engine, bool drain)
    {
        Completer<void> stopping;
        std::weak_ptr<ErrorReporter> errors = engine->errors;
        spawn(stopThenSettle(std::move(engine), shared_from_this(), drain, stopping), errors, kOrigin);
        return stopping;
    }

    static QCoro::Task<void> stopThenSettle(std::shared_ptr<Core> engine, SessionPtr session, bool drain,
                                            Completer<void> stopping)
    {
        std::exception_ptr failure;
        try {
            co_await engine->stopCapture(session, drain);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            stopping.completeError(failure);
        } else {
            stopping.complete();
        }
    }

    std::weak_ptr<Core> _engine;
    std::optional<Completer<void>> _stopCapture;
    StreamController<TranscriptionEvent> _events = StreamController<TranscriptionEvent>::single(Delivery::Sync);
    StreamController<double> _levels = StreamController<double>::broadcast(Delivery::Sync);
    Timer _finalizeTimer;
};

RealtimeTranscriptionRepository::Core::Core(Dependencies dependencies)
    : clockOwner(std::move(dependencies.clock))
    , transport(std::move(dependencies.transport))
    , recordPlatform(std::move(dependencies.recordPlatform))
    , recorder(std::make_shared<AudioRecorder>(recordPlatform))
    , correction(std::move(dependencies.correction))
    , clock(*clockOwner)
    , errors(std::move(dependencies.errors))
    , analytics(AnalyticsEventLogger::forType<RealtimeTranscriptionRepository>(std::move(dependencies.analytics)))
    , watchdog(clock, [this] { start(recoverCapture()); })
{
}

qint64 RealtimeTranscriptionRepository::Core::bufferedBytes() const
{
    qint64 total = 0;
    for (const SessionPtr &session : queue) {
        total += session->bufferedBytes;
    }
    return total;
}

// --- The microphone ---

QCoro::Task<void> RealtimeTranscriptionRepository::Core::startCapture(SessionPtr session,
                                                                      std::optional<RealtimeAudioDevice> device)
{
    const auto self = shared_from_this();
    captureRelease.cancel();
    std::exception_ptr chosenFailed;
    try {
        co_await openCapture(session, device);
        co_return;
    } catch (...) {
        if (!device) {
            throw;
        }
        chosenFailed = std::current_exception();
    }
    // The chosen microphone would not open: the system's default one instead.
    report(chosenFailed);
    const std::optional<RealtimeAudioDevice> systemDefault;
    co_await openCapture(session, systemDefault);
}

QCoro::Task<void> RealtimeTranscriptionRepository::Core::openCapture(SessionPtr session,
                                                                     std::optional<RealtimeAudioDevice> device)
{
    const auto self = shared_from_this();
    developerLog(QStringLiteral("Starting capture device=") + (device ? device->label : QStringLiteral("system default")));
    std::exception_ptr failure;
    try {
        co_await openCaptureSteps(session, device);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (capturingSession == session) {
            capturingSession = nullptr;
        }
        co_await resetRecorder();
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> RealtimeTranscriptionRepository::Core::openCaptureSteps(SessionPtr session,
                                                                          std::optional<RealtimeAudioDevice> device)
{
    const auto self = shared_from_this();
    while (const std::shared_ptr<Completer<void>> pending = resetting) {
        co_await pending->future();
    }
    // The next dictation on the same microphone only resumes the paused recorder.
    if (captureDevice == device && co_await recorder->isRecording()) {
        capturingSession = session;
        std::exception_ptr resumeFailed;
        try {
            co_await recorder->resume();
        } catch (...) {
            resumeFailed = std::current_exception();
        }
        if (!resumeFailed) {
            capturing.setValue(true);
            watchdog.watch(false);
            co_return;
        }
        report(resumeFailed);
    }
    co_await resetRecorder();
    capturingSession = session;
    const std::weak_ptr<Core> weak = self;
    std::function<void(const RecordConfig &)> onConfigChanged = [weak](const RecordConfig &config) {
        // Frames are cut, and sessions connect, for the rate the device really delivers.
        if (auto engine = weak.lock()) {
            engine->sampleRate = config.sampleRate;
        }
    };
    co_await recorder->setOnConfigChanged(std::move(onConfigChanged));
    sampleRate = RealtimeTranscriptionSessionConfig::defaultSampleRate;
    RecordConfig config;
    config.encoder = AudioEncoder::pcm16bits;
    config.bitRate = 128000;
    config.sampleRate = RealtimeTranscriptionSessionConfig::defaultSampleRate;
    config.numChannels = 1;
    if (device) {
        config.device = InputDevice{device->id, device->label};
    }
    // Voice processing stays off: it would colour what the speech service hears.
    config.autoGain = false;
    config.echoCancel = false;
    config.noiseSuppress = true;
    config.audioInterruption = AudioInterruptionMode::pause;
    const Stream<QByteArray> chunks = co_await recorder->startStream(config);
    captureDevice = device;
    audioSubscription = chunks.listen(
        [weak](const QByteArray &chunk) {
            if (auto engine = weak.lock()) {
                engine->handleAudioChunk(chunk);
            }
        },
        [weak](std::exception_ptr error) {
            if (auto engine = weak.lock()) {
                engine->report(error);
                engine->start(engine->recoverCapture());
            }
        },
        [weak] {
            if (auto engine = weak.lock()) {
                engine->start(engine->recoverCapture());
            }
        });
    capturing.setValue(true);
    watchdog.watch(true);
}

QCoro::Task<void> RealtimeTranscriptionRepository::Core::resetRecorder()
{
    const auto self = shared_from_this();
    const auto done = std::make_shared<Completer<void>>();
    resetting = done;
    watchdog.stop();
    if (drainCompleter) {
        if (!drainCompleter->isCompleted()) {
            drainCompleter->complete();
        }
        drainCompleter.reset();
    }
    capturingSession = nullptr;
    audioSubscription.cancel();
    try {
        if (co_await recorder->isRecording()) {
            co_await recorder->stop();
        }
    } catch (...) {
        report(std::current_exception());
    }
    captureDevice.reset();
    capturing.setValue(false);
    if (resetting == done) {
        resetting.reset();
    }
    done->complete();
}

QCoro::Task<void> RealtimeTranscriptionRepository::Core::stopCapture(SessionPtr session, bool drain)
{
    const auto self = shared_from_this();
    if (session->state != SessionState::recording) {
        co_return;
    }
    session->captureStopping();
    if (capturingSession == session) {
        bool pauseFailed = false;
        try {
            if (co_await recorder->isRecording()) {
                if (drain) {
                    // Lets the audio captured up to the key release arrive: the next chunk,
                    // or the drain time, whichever comes first.
                    const auto drained = std::make_shared<Completer<void>>();
                    drainCompleter = drained;
                    Timer limit = clock.oneShot(kDrain, [drained] {
                        if (!drained->isCompleted()) {
                            drained->complete();
                        }
                    });
                    co_await drained->future();
                    limit.cancel();
                    if (drainCompleter == drained) {
                        drainCompleter.reset();
                    }
                }
                co_await recorder->pause();
                capturing.setValue(false);
            }
        } catch (...) {
            report(std::current_exception());
            pauseFailed = true;
        }
        if (pauseFailed) {
            co_await resetRecorder();
        }
        if (capturingSession == session) {
            capturingSession = nullptr;
            watchdog.stop();
        }
    }
    // The rest of the audio, shorter than a frame, goes as one last frame.
    if (!session->frameBuilder.isEmpty()) {
        const QByteArray rest = std::exchange(session->frameBuilder, QByteArray());
        acceptAudio(session, rest);
    }
    session->captureStopped();
    scheduleCaptureRelease();
    start(processSessionQueue());
}

void RealtimeTranscriptionRepository::Core::scheduleCaptureRelease()
{
    if (capturingSession || captureRelease.isActive() || disposed) {
        return;
    }
    const std::weak_ptr<Core> weak = shared_from_this();
    captureRelease = clock.oneShot(kCaptureRelease, [weak] {
        auto engine = weak.lock();
        if (engine && !engine->capturingSession) {
            engine->start(engine->resetRecorder());
        }
    });
}

QCoro::Task<void> RealtimeTranscriptionRepository::Core::releasePausedCapture()
{
    const auto self = shared_from_this();
    if (capturingSession) {
        co_return;
    }
    captureRelease.cancel();
    co_await resetRecorder();
}

QCoro::Task<void> RealtimeTranscriptionRepository::Core::recoverCapture()
{
    const auto self = shared_from_this();
    const SessionPtr session = capturingSession;
    if (!session || session->status != RealtimeDictationStatus::listening) {
        co_return;
    }
    const int attempt = ++session->recoveryAttempts;
    developerLog(QStringLiteral("No audio from the microphone, recovery %1").arg(attempt));
    co_await resetRecorder();
    std::exception_ptr failure;
    try {
        if (attempt > kMaxRecoveries) {
            throw StateError("No working microphone");
        }
        // First the chosen microphone again, then the system's default one.
        const std::optional<RealtimeAudioDevice> device =
            attempt == 1 ? session->configuration.device() : std::optional<RealtimeAudioDevice>();
        co_await startCapture(session, device);
        if (session->state != SessionState::recording) {
            co_await resetRecorder();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && session->state == SessionState::recording) {
        const std::optional<TranscriptionError> error = engineError(kMicrophoneStreamFailed, failure);
        co_await removeSession(session, error);
    }
}

// --- The audio path ---

void RealtimeTranscriptionRepository::Core::handleAudioChunk(const QByteArray &chunk)
{
    if (!capturingSession || chunk.isEmpty()) {
        return;
    }
    watchdog.heard();
    sessionAudioChunk(capturingSession, chunk);
    if (drainCompleter && !drainCompleter->isCompleted()) {
        drainCompleter->complete();
    }
}

void RealtimeTranscriptionRepository::Core::sessionAudioChunk(const SessionPtr &session, const QByteArray &chunk)
{
    if (session->state != SessionState::recording || chunk.isEmpty()) {
        return;
    }
    session->addLevel(computeRms(chunk));
    session->frameBuilder.append(chunk);
    const int length = frameLength();
    if (session->frameBuilder.size() < length) {
        return;
    }
    // Whole frames in order; the rest waits for the next chunk.
    const QByteArray collected = std::exchange(session->frameBuilder, QByteArray());
    qsizetype offset = 0;
    for (; collected.size() - offset >= length; offset += length) {
        acceptAudio(session, offset == 0 && collected.size() == length ? collected : collected.mid(offset, length));
    }
    if (offset < collected.size() && session->state == SessionState::recording) {
        session->frameBuilder = collected.mid(offset);
    }
}

void RealtimeTranscriptionRepository::Core::acceptAudio(const SessionPtr &session, const QByteArray &frame)
{
    if (session->state != SessionState::recording || frame.isEmpty()) {
        return;
    }
    if (isHead(session) && transport->isConfiguredFor(session->configuration.copyWith(sampleRate))) {
        transport->sendAudioChunk(frame);
        return;
    }
    if (frame.size() + bufferedBytes() <= kAudioBufferLimit) {
        session->bufferedChunks.append(frame);
        session->bufferedBytes += frame.size();
        return;
    }
    // Its later frames are dropped too while the removal stops its capture.
    if (!session->overflowed) {
        session->overflowed = true;
        start(removeSession(session, engineError(kAudioBufferLimitExceeded)));
    }
}

// --- The queue and the connection ---

QCoro::Task<void> RealtimeTranscriptionRepository::Core::processSessionQueue()
{
    const auto self = shared_from_this();
    if (processing) {
        co_return;
    }
    processing = true;
    try {
        while (!queue.empty()) {
            const SessionPtr session = queue.front();
            std::exception_ptr connectFailed;
            try {
                const RealtimeTranscriptionSessionConfig configuration = session->configuration.copyWith(sampleRate);
                co_await transport->connect(configuration);
            } catch (...) {
                connectFailed = std::current_exception();
            }
            if (connectFailed) {
                if (isHead(session)) {
                    const std::optional<TranscriptionError> error = engineError(kConnectionFailed, connectFailed);
                    co_await removeSession(session, error);
                }
                continue;
            }
            if (!isHead(session)) {
                continue;
            }
            // The recorder may have reported its real rate while the connection opened:
            // audio must never go out under another rate than it was captured at.
            if (!transport->isConfiguredFor(session->configuration.copyWith(sampleRate))) {
                continue;
            }
            const QList<QByteArray> buffered = std::exchange(session->bufferedChunks, {});
            session->bufferedBytes = 0;
            for (const QByteArray &chunk : buffered) {
                transport->sendAudioChunk(chunk);
            }
            if (session->state == SessionState::waitingForTransport) {
                session->state = SessionState::awaitingCommit;
                const std::weak_ptr<Core> weak = self;
                const std::weak_ptr<DictationSession> waiting = session;
                session->startFinalizeTimeout(clock, [weak, waiting] {
                    auto engine = weak.lock();
                    auto expired = waiting.lock();
                    if (engine && expired) {
                        engine->start(engine->removeSession(expired, engineError(kFinalizeTimedOut)));
                    }
                });
                transport->finalizeSegment();
            }
            // A recording head sends its next frames directly; any other waits for an event.
            break;
        }
    } catch (...) {
        processing = false;
        throw;
    }
    processing = false;
    if (queue.empty()) {
        scheduleConnectionRelease();
    }
}

void RealtimeTranscriptionRepository::Core::scheduleConnectionRelease()
{
    if (disposed) {
        return;
    }
    const std::weak_ptr<Core> weak = shared_from_this();
    connectionRelease = clock.oneShot(kConnectionRelease, [weak] {
        auto engine = weak.lock();
        if (engine && engine->queue.empty()) {
            engine->start(engine->transport->close());
        }
    });
}

void RealtimeTranscriptionRepository::Core::handleServiceEvent(const TranscriptionEvent &event)
{
    if (const auto *committed = std::get_if<TranscriptionCommittedText>(&event)) {
        if (!queue.empty() && queue.front()->state == SessionState::awaitingCommit) {
            const SessionPtr head = queue.front();
            head->pendingText = joinedText(head->pendingText, committed->text);
            completeTransportSession(head);
            return;
        }
        if (committed->text.trimmed().isEmpty()) {
            return;
        }
        // The service finished part of an utterance on its own. The connection carries
        // the head's audio, so the words are the head's: it delivers them with the rest.
        if (!queue.empty() && (queue.front()->state == SessionState::recording ||
                               queue.front()->state == SessionState::waitingForTransport)) {
            queue.front()->pendingText = joinedText(queue.front()->pendingText, committed->text);
            return;
        }
        report(std::make_exception_ptr(StateError(
            QStringLiteral("A committed text of %1 characters arrived with no session to take it")
                .arg(committed->text.size())
                .toStdString())));
        return;
    }
    const auto &error = std::get<TranscriptionError>(event);
    if (error.fatal) {
        start(failAllSessions(error));
        return;
    }
    if (!queue.empty()) {
        start(removeSession(queue.front(), error));
        return;
    }
    report(reportable(error));
    start(transport->close());
}

void RealtimeTranscriptionRepository::Core::completeTransportSession(const SessionPtr &session)
{
    if (!isHead(session) || session->state == SessionState::closed) {
        return;
    }
    // The end marker came: the finalize limit is met, however long the correction takes.
    session->cancelFinalizeTimeout();
    session->bufferedChunks.clear();
    session->bufferedBytes = 0;
    queue.pop_front();
    session->state = SessionState::correcting;
    start(completeSession(session));
    start(processSessionQueue());
}

QCoro::Task<void> RealtimeTranscriptionRepository::Core::failAllSessions(TranscriptionError error)
{
    const auto self = shared_from_this();
    if (queue.empty()) {
        co_await transport->close();
        co_return;
    }
    co_await resetRecorder();
    const std::deque<SessionPtr> taken = std::exchange(queue, {});
    for (const SessionPtr &session : taken) {
        session->state = SessionState::terminating;
    }
    taken.front()->pendingText = joinedText(taken.front()->pendingText, transport->takePendingText());
    co_await transport->close();
    for (const SessionPtr &session : taken) {
        if (!session->pendingText.isEmpty()) {
            report(reportable(error));
            start(completeSession(session));
        } else if (session->state != SessionState::closed) {
            session->fail(error);
        }
    }
}

QCoro::Task<void> RealtimeTranscriptionRepository::Core::removeSession(SessionPtr session,
                                                                       std::optional<TranscriptionError> failure)
{
    const auto self = shared_from_this();
    const auto finished = [&session] {
        return session->state == SessionState::closed || session->state == SessionState::terminating;
    };
    if (finished()) {
        co_return;
    }
    if (capturingSession == session) {
        co_await stopCapture(session, false);
        // Another removal may have finished it meanwhile.
        if (finished()) {
            co_return;
        }
    }
    session->state = SessionState::terminating;
    const bool wasHead = isHead(session);
    session->bufferedChunks.clear();
    session->bufferedBytes = 0;
    removeFromQueue(session);
    if (wasHead) {
        // The connection served this session and its state is unknown now.
        session->pendingText = joinedText(session->pendingText, transport->takePendingText());
        co_await transport->close();
    }
    if (!failure) {
        session->complete();
    } else if (!session->pendingText.isEmpty()) {
        // What was recognised before the failure is still corrected and delivered.
        report(reportable(*failure));
        start(completeSession(session));
    } else {
        session->fail(*failure);
    }
    start(processSessionQueue());
}

// --- Correction ---

QCoro::Task<void> RealtimeTranscriptionRepository::Core::completeSession(SessionPtr session)
{
    const auto self = shared_from_this();
    if (session->state == SessionState::closed) {
        co_return;
    }
    const QString text = std::exchange(session->pendingText, QString());
    std::optional<QString> selected;
    try {
        selected = co_await session->selectedText();
    } catch (...) {
        // Without knowing of a selection the words are treated as new dictation.
        report(std::current_exception());
    }
    const bool editMode = selected.has_value();
    if (text.trimmed().isEmpty()) {
        if (editMode) {
            session->fail(engineError(kNoEditInstructions));
        } else {
            session->complete();
        }
        co_return;
    }
    std::exception_ptr failure;
    QString corrected;
    try {
        const std::optional<TranscriptContext> context = co_await session->contextProvider();
        const std::optional<QString> instructions = editMode ? std::optional<QString>(text) : std::nullopt;
        const QString toCorrect = editMode ? *selected : text;
        corrected = co_await correctText(session->configuration, context, instructions, toCorrect);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        session->emit(TranscriptionCommittedText{corrected});
        session->complete();
        co_return;
    }
    QString category = QStringLiteral("unexpected");
    try {
        std::rethrow_exception(failure);
    } catch (const TranscriptCorrectionException &e) {
        category = e.category();
    } catch (...) {
    }
    analytics.logEvent(QStringLiteral("dictation_correction_failed"), {{QStringLiteral("category"), category}});
    if (editMode) {
        // An instruction that could not be applied must not be typed in as text.
        session->fail(engineError(kCorrectionFailed, failure));
        co_return;
    }
    report(failure);
    session->emit(TranscriptionCommittedText{text});
    session->complete();
}

QCoro::Task<QString> RealtimeTranscriptionRepository::Core::correctText(
    RealtimeTranscriptionSessionConfig configuration, std::optional<TranscriptContext> context,
    std::optional<QString> instructions, QString text)
{
    const auto self = shared_from_this();
    const TranscriptCorrectionRequest request(TranscriptCorrectionInput{
        .context = std::move(context),
        .instructions = std::move(instructions),
        .keyterms = configuration.terms(),
        .languageCode = configuration.languageCode(),
        .rawText = std::move(text),
        .secondaryLanguages = configuration.secondaryLanguages(),
    });
    const std::shared_ptr<const TranscriptCorrectionApiService> service = correction;
    QString corrected = co_await service->correct(request);
    co_return corrected;
}

// --- The repository ---

RealtimeTranscriptionRepository::RealtimeTranscriptionRepository(Dependencies dependencies)
    : _core(std::make_shared<Core>(std::move(dependencies)))
{
    const std::weak_ptr<Core> weak = _core;
    _core->transportEvents = _core->transport->events().listen([weak](const TranscriptionEvent &event) {
        if (auto engine = weak.lock()) {
            engine->handleServiceEvent(event);
        }
    });
}

RealtimeTranscriptionRepository::~RealtimeTranscriptionRepository() = default;

QCoro::Task<std::shared_ptr<RealtimeDictationSession>> RealtimeTranscriptionRepository::startDictation(
    RealtimeTranscriptionSessionConfig configuration, ContextProvider contextProvider, SelectedText selectedText)
{
    const std::shared_ptr<Core> core = _core;
    if (core->disposed) {
        throw StateError("The realtime transcription repository was disposed");
    }
    core->captureRelease.cancel();
    if (const SessionPtr previous = core->capturingSession) {
        co_await previous->stopCapture();
    }
    const std::optional<RealtimeAudioDevice> device = configuration.device();
    auto session = std::make_shared<DictationSession>(core, std::move(configuration), std::move(contextProvider),
                                                      std::move(selectedText));
    core->connectionRelease.cancel();
    core->queue.push_back(session);
    std::exception_ptr failure;
    try {
        co_await core->startCapture(session, device);
        if (std::find(core->queue.begin(), core->queue.end(), session) == core->queue.end()) {
            co_await session->done.future();
            throw StateError("Realtime session ended while starting");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        core->removeFromQueue(session);
        session->dispose();
        std::rethrow_exception(failure);
    }
    core->start(core->processSessionQueue());
    std::shared_ptr<RealtimeDictationSession> started = session;
    co_return started;
}

QCoro::Task<void> RealtimeTranscriptionRepository::releasePausedCapture()
{
    const std::shared_ptr<Core> core = _core;
    co_await core->releasePausedCapture();
}

ValueNotifier<bool> &RealtimeTranscriptionRepository::capturing()
{
    return _core->capturing;
}

QCoro::Task<QString> RealtimeTranscriptionRepository::correctText(RealtimeTranscriptionSessionConfig configuration,
                                                                  std::optional<TranscriptContext> context,
                                                                  std::optional<QString> instructions, QString text)
{
    const std::shared_ptr<Core> core = _core;
    QString corrected = co_await core->correctText(std::move(configuration), std::move(context),
                                                   std::move(instructions), std::move(text));
    co_return corrected;
}

QCoro::Task<void> RealtimeTranscriptionRepository::dispose()
{
    const std::shared_ptr<Core> core = _core;
    if (core->disposed) {
        co_return;
    }
    core->disposed = true;
    core->captureRelease.cancel();
    core->connectionRelease.cancel();
    const std::deque<SessionPtr> taken = std::exchange(core->queue, {});
    co_await core->resetRecorder();
    co_await core->transport->dispose();
    for (const SessionPtr &session : taken) {
        session->dispose();
    }
    co_await core->recorder->dispose();
    core->capturing.dispose();
}

} // namespace qv

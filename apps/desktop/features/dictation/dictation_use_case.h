#pragma once

#include "apps/desktop/features/dictation/dictation_indicator_feedback.h"
#include "apps/desktop/features/dictation/dictation_listening_cue.h"
#include "apps/desktop/features/dictation/dictation_session_engine.h"
#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_control.h"
#include "packages/common/features/dictation/dictation_shortcut_command.h"
#include "packages/common/features/dictation/key_combo.h"
#include "packages/common/features/text_injection/text_injection_repository.h"
#include "packages/common/services/analytics/analytics_event_logger.h"
#include "packages/common/utils/completer.h"
#include "packages/crash_reporting/performance_trace.h"
#include "runtime/async/stream.h"

#include <QMetaObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class AnalyticsService;
class BinaryMessenger;
class Clock;
class DictationShortcutRepository;
class DictationSoundRepository;
class ErrorReporter;
class MicrophoneSelectionRepository;
class UserSettingsRepository;
struct UserSettings;

// The heart of dictation for one signed-in session: turns push-to-talk commands and the
// indicator's buttons into dictation sessions, starts each with the selection, the text
// around the caret and the user's settings, inserts each session's text into the
// focused field, and keeps the indicator informed. Hold it in a std::shared_ptr
// (create()): work still running when the session ends keeps it until it is done.
class DictationUseCase : public std::enable_shared_from_this<DictationUseCase> {
public:
    struct Parts {
        std::shared_ptr<MicrophoneSelectionRepository> microphones;
        std::shared_ptr<UserSettingsRepository> settings;
        std::shared_ptr<DictationShortcutRepository> shortcuts;
        // Disposed with the use case.
        std::shared_ptr<DictationSoundRepository> sounds;
        // Owned: the session engine and the indicator window's driver.
        std::unique_ptr<DictationSessionEngine> engine;
        std::unique_ptr<DictationIndicatorControl> indicator;
        // Where the text-insertion channel is.
        BinaryMessenger *messenger = nullptr;
        Clock *clock = nullptr;
        std::weak_ptr<ErrorReporter> errors{};
        std::weak_ptr<AnalyticsService> analytics{};
        // The operating system's language code ("de", "fr", ...); the system locale's when empty.
        std::function<QString()> systemLanguageCode{};
        // The insertion-failure notice in the current UI language.
        std::function<QString()> insertionFailedMessage{};
        // Where each dictation, press to inserted text, is traced (sampled sessions only).
        std::weak_ptr<crash::Tracer> tracer{};
        // The notice that the shortcut is seen in none of the windows that can have the
        // focus, in the current UI language.
        std::function<QString()> shortcutUnseenMessage{};
    };

    static std::shared_ptr<DictationUseCase> create(Parts parts);
    ~DictationUseCase();
    DictationUseCase(const DictationUseCase &) = delete;
    DictationUseCase &operator=(const DictationUseCase &) = delete;

    // Wires the commands, the indicator, the microphone choice and the settings; starts
    // showing the indicator and loading the cues without waiting.
    void initialize();

    KeyCombo shortcut() const;
    Stream<KeyCombo> shortcuts() const;
    // Every text handed to insertion, after snippet expansion.
    Stream<QString> texts() const { return _textInjection.texts(); }
    // The last snapshot the indicator was sent.
    const DictationSnapshot &snapshot() const { return _feedback.snapshot(); }

    // Publishes "unavailable" last and ends everything the use case runs.
    QCoro::Task<void> dispose();

    // A recording the user has not stopped this long after the session ended is
    // stopped here, and its text delivered.
    static constexpr std::chrono::seconds kSessionEndRecordingLimit{60};
    // The longest an ended session's sign-out waits for the dictation.
    static constexpr std::chrono::seconds kSessionEndWaitLimit{120};

    // The signed-in session ended (the back end refused it) and its views are about to
    // go: no new dictation starts, and this completes once the running one has ended
    // as every dictation does: its text inserted, or its notice (the failure, the text
    // to copy) shown until it clears or the user dismisses it. Waits at most
    // kSessionEndWaitLimit; at once when nothing runs.
    QCoro::Task<void> finishBeforeSessionEnd();

private:
    // The performance trace of a dictation and its step under way.
    struct DictationTrace {
        std::shared_ptr<crash::Transaction> transaction;
        crash::Transaction::SpanId step = 0;
    };

    explicit DictationUseCase(Parts parts);

    void _handleShortcut(DictationShortcutCommand command);
    void _handleIndicatorAction(DictationIndicatorAction action);
    void _begin(bool locked);
    QCoro::Task<void> _runStart(bool locked, Completer<void> pending);
    QCoro::Task<void> _start(bool locked);
    QCoro::Task<void> _stop();
    QCoro::Task<void> _cancel();
    void _handleEvent(const std::shared_ptr<RealtimeDictationSession> &session, const TranscriptionEvent &event);
    QCoro::Task<void> _insert(QString text, DictationTrace trace);
    void _handleError(const std::shared_ptr<RealtimeDictationSession> &session, std::exception_ptr error);
    void _fail(std::exception_ptr error, const QString &stage = QStringLiteral("recording"));
    void _finish(const std::shared_ptr<RealtimeDictationSession> &session);
    bool _clearActiveSession(const std::shared_ptr<RealtimeDictationSession> &session);
    bool _removeFinalizing(const std::shared_ptr<RealtimeDictationSession> &session);
    RealtimeTranscriptionSessionConfig _config(const std::optional<UserSettings> &settings) const;
    QCoro::Task<void> _refreshSettings();
    void _updateSnippets();
    QCoro::Task<void> _savePickedMicrophones();
    QCoro::Task<void> _showIndicator();
    void _publish(const DictationSnapshot &snapshot);
    // Whether a dictation is starting, recording, being finalized or inserted, or its
    // notice is on show.
    bool _busy() const;
    // Wakes the wait of finishBeforeSessionEnd to look again.
    void _noteProgress();
    void _spawn(QCoro::Task<void> task, const QString &origin);

    Parts _parts;
    Clock &_clock;
    TextInjectionRepository _textInjection;
    DictationIndicatorFeedback _feedback;
    DictationListeningCue _cue;
    AnalyticsEventLogger _analytics;

    std::shared_ptr<RealtimeDictationSession> _session;
    std::vector<std::shared_ptr<RealtimeDictationSession>> _finalizing;

    // The trace of each session from its start to its text (or its end without one).
    std::map<const RealtimeDictationSession *, DictationTrace> _traces;
    // Ends the open step of the session's trace and starts `nextOp` (none when empty).
    void _traceStep(const RealtimeDictationSession *session, const QString &nextOp, const QString &description);
    // Ends the session's trace with `status` and sends it.
    void _endTrace(const RealtimeDictationSession *session, const QString &status);
    void _endTrace(DictationTrace trace, const QString &status);
    std::optional<Completer<void>> _pendingStart;
    bool _disposed = false;
    // The session ended: the running dictation is finished, no new one starts.
    bool _sessionEnding = false;
    // Insertions under way.
    int _inserting = 0;
    std::optional<Completer<void>> _progress;
    StreamSubscription _levelSubscription;
    // The events of every session that has not ended yet.
    std::vector<StreamSubscription> _sessionEvents;

    StreamSubscription _commands;
    StreamSubscription _unseen;
    StreamSubscription _actions;
    StreamSubscription _locations;
    StreamSubscription _devices;
    StreamSubscription _pickedIds;
    QMetaObject::Connection _lifecycle;
};

} // namespace qv

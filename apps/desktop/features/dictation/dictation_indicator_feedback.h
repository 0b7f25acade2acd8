#pragma once

#include "apps/desktop/features/dictation/dictation_snapshot.h"
#include "runtime/async/clock.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace qv {

// The half of the dictation orchestrator that keeps the indicator informed: it holds
// the last snapshot sent and builds every next one from it (idle, audio levels with
// the silence warning, failure notices that clear themselves), and publishes each.
class DictationIndicatorFeedback {
public:
    // Levels closer together than this are dropped: at most 40 snapshots a second.
    static constexpr std::chrono::milliseconds kLevelInterval{25};
    // Levels at or below this count as silence.
    static constexpr double kSilenceLevel = 0.00001;
    static constexpr std::chrono::seconds kSilenceWarningAfter{3};
    static constexpr std::chrono::seconds kNoticeLifetime{10};

    struct Inputs {
        // Hands a snapshot to the indicator; must not wait (and must not throw).
        std::function<void(const DictationSnapshot &)> publish;
        // How many stopped dictations still wait for their text.
        std::function<int()> finalizingCount;
        // The insertion-failure notice's text in the current UI language.
        std::function<QString()> insertionFailedMessage;
    };

    DictationIndicatorFeedback(Clock &clock, Inputs inputs);
    DictationIndicatorFeedback(const DictationIndicatorFeedback &) = delete;
    DictationIndicatorFeedback &operator=(const DictationIndicatorFeedback &) = delete;

    // The last snapshot sent.
    const DictationSnapshot &snapshot() const { return _snapshot; }

    // Stores and publishes `snapshot`; nothing once disposed.
    void sendSnapshotToIndicator(const DictationSnapshot &snapshot);
    // The current snapshot with `changes`, sent.
    void send(const DictationSnapshot::Changes &changes) { sendSnapshotToIndicator(_snapshot.copyWith(changes)); }

    // The current snapshot at rest: initial, no levels, the finalizing count, not locked,
    // not silent; failures and notice unchanged.
    DictationSnapshot idle() const;
    // One audio level of the recording session.
    void handleAudio(double level);
    // A new session starts: no silence measured yet.
    void clearSilence() { _silenceStart.reset(); }

    // Removes the notice and the failure count now (the indicator's dismiss, a new dictation).
    void clearFailure();
    // Removes them kNoticeLifetime from now, unless a later notice restarts the wait.
    void clearFailureLater();
    // A dictation failed while finalizing.
    void showSessionFailure();
    // The text could not be inserted: a notice that offers it to the user.
    void showInsertionFailure(const QString &text);
    // A notice with `message` only, which clears itself.
    void showNotice(const QString &message);
    // A failure while recording, at the start or of the shortcut stream: idle with an
    // error notice.
    void showFailure();

    // Publishes the unavailable snapshot last; nothing is sent afterwards.
    void dispose();
    bool isDisposed() const { return _disposed; }

private:
    Clock &_clock;
    Inputs _inputs;
    DictationSnapshot _snapshot = DictationSnapshot::initialSnapshot();
    bool _disposed = false;
    Clock::TimePoint _lastLevel{};
    std::optional<Clock::TimePoint> _silenceStart;
    Timer _noticeTimer;
};

} // namespace qv

/*
 * Turns recording events into snapshots for the indicator. Each change is applied to a copy of the
 * last snapshot and goes through sendSnapshotToIndicator, which stores it before publishing, so
 * fields a change leaves out carry over. Notices share one timer that later clears both the notice
 * and the failure count.
 */
#include "apps/desktop/features/dictation/dictation_indicator_feedback.h"

#include <algorithm>
#include <cmath>

namespace qv {

DictationIndicatorFeedback::DictationIndicatorFeedback(Clock &clock, Inputs inputs)
    : _clock(clock), _inputs(std::move(inputs))
{
}

void DictationIndicatorFeedback::sendSnapshotToIndicator(const DictationSnapshot &snapshot)
{
    if (_disposed) {
        return;
    }
    _snapshot = snapshot;
    if (_inputs.publish) {
        _inputs.publish(_snapshot);
    }
}

DictationSnapshot DictationIndicatorFeedback::idle() const
{
    // finalizingCount is called unchecked, so it must be set, whereas publish and
    // insertionFailedMessage may be empty.
    return _snapshot.copyWith({.status = DictationStatus::initial,
                               .amplitudes = QList<double>{},
                               .finalizingCount = _inputs.finalizingCount(),
                               .locked = false,
                               .microphoneSilent = false});
}

void DictationIndicatorFeedback::handleAudio(double level)
{
    const Clock::TimePoint now = _clock.now();
    // A dropped level leaves the silence measurement untouched too: after a level at 0 ms, one at
    // 10 ms is ignored and one at 25 ms counts.
    if (now - _lastLevel < kLevelInterval) {
        return;
    }
    _lastLevel = now;
    // A level that is no number counts as silence, and shows as none.
    if (level > kSilenceLevel) {
        _silenceStart.reset();
    } else if (!_silenceStart) {
        _silenceStart = now;
    }
    // With silence first measured at 2 s, the warning shows from the first accepted level at 5 s
    // or later; one louder level ends it.
    const bool silent = _silenceStart && now - *_silenceStart >= kSilenceWarningAfter;
    QList<double> amplitudes = _snapshot.amplitudes;
    amplitudes.append(std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0));
    if (amplitudes.size() > DictationSnapshot::kMaxAmplitudes) {
        // Keeps the newest levels and drops the oldest.
        amplitudes = amplitudes.mid(amplitudes.size() - DictationSnapshot::kMaxAmplitudes);
    }
    send({.status = DictationStatus::recording, .amplitudes = amplitudes, .microphoneSilent = silent});
}

void DictationIndicatorFeedback::clearFailure()
{
    _noticeTimer.cancel();
    // The outer optional is set and the inner one empty, which means "remove the notice" rather
    // than "leave it unchanged".
    send({.finalizingCount = _inputs.finalizingCount(),
          .failedCount = 0,
          .notification = std::optional<std::optional<DictationNotification>>(std::in_place)});
}

void DictationIndicatorFeedback::clearFailureLater()
{
    _noticeTimer = _clock.oneShot(kNoticeLifetime, [this] { clearFailure(); });
}

void DictationIndicatorFeedback::showSessionFailure()
{
    // Failures at 0 s and 6 s show a count of 2 until 16 s, when both clear together.
    send({.finalizingCount = _inputs.finalizingCount(),
          .failedCount = _snapshot.failedCount + 1,
          .notification = DictationNotification{DictationNotificationSeverity::error}});
    clearFailureLater();
}

void DictationIndicatorFeedback::showInsertionFailure(const QString &text)
{
    const QString message = _inputs.insertionFailedMessage ? _inputs.insertionFailedMessage() : QString();
    send({.finalizingCount = _inputs.finalizingCount(),
          .notification = DictationNotification{DictationNotificationSeverity::info, message, text}});
    clearFailureLater();
}

void DictationIndicatorFeedback::showNotice(const QString &message)
{
    send({.notification = DictationNotification{DictationNotificationSeverity::info, message}});
    clearFailureLater();
}

void DictationIndicatorFeedback::showFailure()
{
    DictationSnapshot::Changes changes;
    changes.notification = DictationNotification{DictationNotificationSeverity::error};
    // Starts from idle() because send() would keep the recording status and levels.
    sendSnapshotToIndicator(idle().copyWith(changes));
    clearFailureLater();
}

void DictationIndicatorFeedback::dispose()
{
    // Must precede setting _disposed, or the guard would swallow this last snapshot.
    sendSnapshotToIndicator(DictationSnapshot::unavailableSnapshot());
    _disposed = true;
    _noticeTimer.cancel();
}

} // namespace qv

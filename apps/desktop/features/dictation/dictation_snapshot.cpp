#include "apps/desktop/features/dictation/dictation_snapshot.h"

namespace qv {

QString enumName(DictationStatus status)
{
    switch (status) {
    case DictationStatus::initial:
        return QStringLiteral("initial");
    case DictationStatus::starting:
        return QStringLiteral("starting");
    case DictationStatus::recording:
        return QStringLiteral("recording");
    case DictationStatus::unavailable:
        return QStringLiteral("unavailable");
    }
    return {};
}

QString enumName(DictationNotificationSeverity severity)
{
    switch (severity) {
    case DictationNotificationSeverity::info:
        return QStringLiteral("info");
    case DictationNotificationSeverity::error:
        return QStringLiteral("error");
    }
    return {};
}

DictationSnapshot DictationSnapshot::copyWith(const Changes &changes) const
{
    DictationSnapshot next = *this;
    if (changes.status) {
        next.status = *changes.status;
    }
    if (changes.amplitudes) {
        next.amplitudes = *changes.amplitudes;
    }
    if (changes.finalizingCount) {
        next.finalizingCount = *changes.finalizingCount;
    }
    if (changes.failedCount) {
        next.failedCount = *changes.failedCount;
    }
    if (changes.notification) {
        next.notification = *changes.notification;
    }
    if (changes.locked) {
        next.locked = *changes.locked;
    }
    if (changes.microphoneSilent) {
        next.microphoneSilent = *changes.microphoneSilent;
    }
    return next;
}

} // namespace qv

#include "apps/desktop/features/dictation_indicator_window/dictation_snapshot_map.h"

#include <QCborArray>

#include <limits>

namespace qv {

namespace {

const QString kStatus = QStringLiteral("status");
const QString kAmplitudes = QStringLiteral("amplitudes");
const QString kFinalizingCount = QStringLiteral("finalizingCount");
const QString kFailedCount = QStringLiteral("failedCount");
const QString kSeverity = QStringLiteral("severity");
const QString kMessage = QStringLiteral("message");
const QString kText = QStringLiteral("text");
const QString kLocked = QStringLiteral("locked");
const QString kMicrophoneSilent = QStringLiteral("microphoneSilent");

QCborValue optionalText(const std::optional<QString> &text)
{
    return text ? QCborValue(*text) : QCborValue(nullptr);
}

QCborValue required(const QCborMap &map, const QString &key)
{
    const QCborValue value = map.value(key);
    if (value.isUndefined() || value.isNull()) {
        throw MalformedSnapshotError(QStringLiteral("\"%1\" is missing.").arg(key));
    }
    return value;
}

int count(const QCborMap &map, const QString &key)
{
    const QCborValue value = required(map, key);
    if (!value.isInteger() || value.toInteger() < 0 || value.toInteger() > std::numeric_limits<int>::max()) {
        throw MalformedSnapshotError(QStringLiteral("\"%1\" is not a count.").arg(key));
    }
    return static_cast<int>(value.toInteger());
}

bool flag(const QCborMap &map, const QString &key)
{
    const QCborValue value = required(map, key);
    if (!value.isBool()) {
        throw MalformedSnapshotError(QStringLiteral("\"%1\" is not a bool.").arg(key));
    }
    return value.toBool();
}

std::optional<QString> optionalTextAt(const QCborMap &map, const QString &key)
{
    const QCborValue value = map.value(key);
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    if (!value.isString()) {
        throw MalformedSnapshotError(QStringLiteral("\"%1\" is not a text.").arg(key));
    }
    return value.toString();
}

DictationStatus statusAt(const QCborMap &map)
{
    const QCborValue value = required(map, kStatus);
    for (auto status : {DictationStatus::initial, DictationStatus::starting, DictationStatus::recording,
                        DictationStatus::unavailable}) {
        if (value.isString() && value.toString() == enumName(status)) {
            return status;
        }
    }
    throw MalformedSnapshotError(QStringLiteral("\"status\" names no dictation status."));
}

QList<double> amplitudesAt(const QCborMap &map)
{
    const QCborValue value = required(map, kAmplitudes);
    if (!value.isArray()) {
        throw MalformedSnapshotError(QStringLiteral("\"amplitudes\" is not a list."));
    }
    QList<double> levels;
    for (const QCborValue &level : value.toArray()) {
        if (level.isDouble()) {
            levels.append(level.toDouble());
        } else if (level.isInteger()) {
            levels.append(static_cast<double>(level.toInteger()));
        } else {
            throw MalformedSnapshotError(QStringLiteral("\"amplitudes\" holds something other than a number."));
        }
    }
    return levels;
}

std::optional<DictationNotification> notificationAt(const QCborMap &map)
{
    const QCborValue severity = map.value(kSeverity);
    if (severity.isUndefined() || severity.isNull()) {
        return std::nullopt;
    }
    DictationNotification notification;
    if (severity.isString() && severity.toString() == enumName(DictationNotificationSeverity::info)) {
        notification.severity = DictationNotificationSeverity::info;
    } else if (severity.isString() && severity.toString() == enumName(DictationNotificationSeverity::error)) {
        notification.severity = DictationNotificationSeverity::error;
    } else {
        throw MalformedSnapshotError(QStringLiteral("\"severity\" names no severity."));
    }
    notification.message = optionalTextAt(map, kMessage);
    notification.text = optionalTextAt(map, kText);
    return notification;
}

} // namespace

MalformedSnapshotError::MalformedSnapshotError(const QString &problem)
    : Error(QStringLiteral("Malformed dictation snapshot: %1").arg(problem).toStdString())
{
}

QCborMap snapshotToMap(const DictationSnapshot &snapshot)
{
    QCborArray amplitudes;
    for (double level : snapshot.amplitudes) {
        amplitudes.append(level);
    }
    QCborMap map;
    map.insert(kStatus, enumName(snapshot.status));
    map.insert(kAmplitudes, amplitudes);
    map.insert(kFinalizingCount, snapshot.finalizingCount);
    map.insert(kFailedCount, snapshot.failedCount);
    if (snapshot.notification) {
        map.insert(kSeverity, enumName(snapshot.notification->severity));
        map.insert(kMessage, optionalText(snapshot.notification->message));
        map.insert(kText, optionalText(snapshot.notification->text));
    } else {
        map.insert(kSeverity, QCborValue(nullptr));
        map.insert(kMessage, QCborValue(nullptr));
        map.insert(kText, QCborValue(nullptr));
    }
    map.insert(kLocked, snapshot.locked);
    map.insert(kMicrophoneSilent, snapshot.microphoneSilent);
    return map;
}

DictationSnapshot snapshotFromMap(const QCborValue &value)
{
    if (!value.isMap()) {
        throw MalformedSnapshotError(QStringLiteral("the message is no map."));
    }
    const QCborMap map = value.toMap();
    DictationSnapshot snapshot;
    snapshot.status = statusAt(map);
    snapshot.amplitudes = amplitudesAt(map);
    snapshot.finalizingCount = count(map, kFinalizingCount);
    snapshot.failedCount = count(map, kFailedCount);
    snapshot.notification = notificationAt(map);
    snapshot.locked = flag(map, kLocked);
    snapshot.microphoneSilent = flag(map, kMicrophoneSilent);
    return snapshot;
}

} // namespace qv

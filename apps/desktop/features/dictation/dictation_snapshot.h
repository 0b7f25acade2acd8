#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace qv {

// What the recording side of dictation is doing. Sent by name.
enum class DictationStatus {
    initial, // idle, ready
    starting,
    recording,
    unavailable, // the orchestrator is gone (after sign-out)
};

enum class DictationNotificationSeverity { info, error };

QString enumName(DictationStatus status);
QString enumName(DictationNotificationSeverity severity);

// A short-lived notice on the indicator.
struct DictationNotification {
    DictationNotificationSeverity severity = DictationNotificationSeverity::info;
    std::optional<QString> message{};
    // Dictated text that could not be delivered, offered to the user.
    std::optional<QString> text{};

    friend bool operator==(const DictationNotification &, const DictationNotification &) = default;
};

// Everything the floating indicator shows, as one immutable value that is replaced
// (never changed) after every change and published to the indicator window.
struct DictationSnapshot {
    static constexpr qsizetype kMaxAmplitudes = 9;

    DictationStatus status = DictationStatus::initial;
    // The last audio levels, each 0 to 1, oldest first.
    QList<double> amplitudes{};
    // Stopped dictations whose text has not arrived yet.
    int finalizingCount = 0;
    // Dictations that failed while finalizing since the notice was last cleared.
    int failedCount = 0;
    std::optional<DictationNotification> notification{};
    // Hands-free dictation is on.
    bool locked = false;
    // The microphone has delivered only silence for a while.
    bool microphoneSilent = false;

    // The fields to replace; `notification` holding std::nullopt removes the notice.
    struct Changes {
        std::optional<DictationStatus> status{};
        std::optional<QList<double>> amplitudes{};
        std::optional<int> finalizingCount{};
        std::optional<int> failedCount{};
        std::optional<std::optional<DictationNotification>> notification{};
        std::optional<bool> locked{};
        std::optional<bool> microphoneSilent{};
    };
    DictationSnapshot copyWith(const Changes &changes) const;

    // Idle and ready: what a new orchestrator starts with.
    static DictationSnapshot initialSnapshot() { return {}; }
    // The last snapshot an orchestrator publishes.
    static DictationSnapshot unavailableSnapshot()
    {
        DictationSnapshot snapshot;
        snapshot.status = DictationStatus::unavailable;
        return snapshot;
    }

    friend bool operator==(const DictationSnapshot &, const DictationSnapshot &) = default;
};

} // namespace qv

#pragma once

#include "packages/common/features/dictation/key_combo.h"
#include "packages/common/services/analytics/analytics_event_logger.h"
#include "packages/common/utils/value_notifier.h"

namespace qv {

// The push-to-talk combination in force, and whether the settings screen is recording a
// new one. One per UI instance that dictates; it outlives sign-out.
class PushToTalkShortcutService {
public:
    // `defaultCombo` applies when none is stored; the combination in force starts with it.
    // Events go to `analytics` under this class's name.
    explicit PushToTalkShortcutService(std::weak_ptr<AnalyticsService> analytics,
                                       KeyCombo defaultCombo = KeyCombo::control());
    PushToTalkShortcutService(const PushToTalkShortcutService &) = delete;
    PushToTalkShortcutService &operator=(const PushToTalkShortcutService &) = delete;

    const KeyCombo &defaultCombo() const { return _defaultCombo; }

    // Listeners are told only when the new combination holds other keys.
    ValueNotifier<KeyCombo> &combo() { return _combo; }
    const ValueNotifier<KeyCombo> &combo() const { return _combo; }
    // True while the shortcut editor records a new combination.
    ValueNotifier<bool> &capturing() { return _capturing; }
    const ValueNotifier<bool> &capturing() const { return _capturing; }

    // The user chose `combo`: puts it in force and logs "shortcut_changed" with its label,
    // also when it equals the one in force.
    void change(const KeyCombo &combo);

private:
    AnalyticsEventLogger _analytics;
    const KeyCombo _defaultCombo;
    ValueNotifier<KeyCombo> _combo;
    ValueNotifier<bool> _capturing{false};
};

} // namespace qv

#pragma once

#include "packages/common/features/dictation/key_combo.h"
#include "packages/common/features/dictation/push_to_talk_sources.h"
#include "packages/common/services/analytics/analytics_event_logger.h"
#include "packages/common/utils/value_notifier.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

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

    // What sees the keys in native Wayland windows, as the native side last said: on a
    // Wayland session only, none elsewhere and before it said.
    ValueNotifier<std::optional<PushToTalkSources>> &sources() { return _sources; }
    const ValueNotifier<std::optional<PushToTalkSources>> &sources() const { return _sources; }

    // The user chose `combo`: puts it in force and logs "shortcut_changed" with its label,
    // also when it equals the one in force.
    void change(const KeyCombo &combo);

    // Has the native side read the keyboard devices, or stop: through the client of the
    // native shortcut monitor while one runs (StateError without one); its refusal
    // arrives as the channel's PlatformException ("not-in-input-group", ...).
    QCoro::Task<void> setReadKeyboardDevices(bool on);
    using KeyboardDevicesSwitch = std::function<QCoro::Task<void>(bool)>;
    // Set by the client while it runs, cleared (an empty function) when it ends.
    void setKeyboardDevicesSwitch(KeyboardDevicesSwitch onSwitch) { _keyboardDevicesSwitch = std::move(onSwitch); }

private:
    AnalyticsEventLogger _analytics;
    const KeyCombo _defaultCombo;
    ValueNotifier<KeyCombo> _combo;
    ValueNotifier<bool> _capturing{false};
    ValueNotifier<std::optional<PushToTalkSources>> _sources{std::nullopt};
    KeyboardDevicesSwitch _keyboardDevicesSwitch;
};

} // namespace qv

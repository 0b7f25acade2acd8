#include "push_to_talk_shortcut_service.h"

#include "runtime/async/state_error.h"

namespace qv {

PushToTalkShortcutService::PushToTalkShortcutService(std::weak_ptr<AnalyticsService> analytics, KeyCombo defaultCombo)
    : _analytics(AnalyticsEventLogger::forType<PushToTalkShortcutService>(std::move(analytics))), _defaultCombo(std::move(defaultCombo)), _combo(_defaultCombo)
{
}

void PushToTalkShortcutService::change(const KeyCombo &combo)
{
    _combo.setValue(combo);
    _analytics.logEvent(QStringLiteral("shortcut_changed"), {{QStringLiteral("shortcut"), combo.label()}});
}

QCoro::Task<void> PushToTalkShortcutService::setReadKeyboardDevices(bool on)
{
    if (!_keyboardDevicesSwitch) {
        throw StateError("No push-to-talk monitor runs to read the keyboard devices.");
    }
    // A copy: the client may end while the call is out.
    const KeyboardDevicesSwitch onSwitch = _keyboardDevicesSwitch;
    co_await onSwitch(on);
}

} // namespace qv

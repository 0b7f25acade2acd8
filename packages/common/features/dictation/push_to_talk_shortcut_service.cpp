#include "push_to_talk_shortcut_service.h"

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

} // namespace qv

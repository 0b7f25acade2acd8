#include "push_to_talk_shortcut_service.h"

#include "packages/common/features/dictation/shortcut_analytics_logger.h"

namespace qv {

PushToTalkShortcutService::PushToTalkShortcutService(ShortcutAnalyticsLogger &analytics, KeyCombo defaultCombo)
    : _analytics(analytics), _defaultCombo(std::move(defaultCombo)), _combo(_defaultCombo)
{
}

void PushToTalkShortcutService::change(const KeyCombo &combo)
{
    _combo.setValue(combo);
    _analytics.logEvent(QStringLiteral("shortcut_changed"), {{QStringLiteral("shortcut"), combo.label()}});
}

} // namespace qv

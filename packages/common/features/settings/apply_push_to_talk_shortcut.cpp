#include "packages/common/features/settings/apply_push_to_talk_shortcut.h"

#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/features/settings/user_settings_repository.h"

namespace qv {

QCoro::Task<void> applyPushToTalkShortcut(std::shared_ptr<UserSettingsRepository> repository,
                                          PushToTalkShortcutService &shortcuts, OpenPreferences preferences)
{
    if (!repository->cachedSettings()) {
        co_return;
    }
    LegacyPreferences store(preferences);
    if (const std::optional<QString> legacy = store.getString(kLegacyPushToTalkKey)) {
        // The record wins: a local combination is adopted only when it holds none.
        if (!repository->pushToTalkShortcut()) {
            const KeyCombo combo = KeyCombo::deserialize(*legacy, shortcuts.defaultCombo());
            co_await repository->savePushToTalkShortcut(combo);
        }
        store.remove(kLegacyPushToTalkKey);
    }
    shortcuts.combo().setValue(repository->pushToTalkShortcut().value_or(shortcuts.defaultCombo()));
}

} // namespace qv

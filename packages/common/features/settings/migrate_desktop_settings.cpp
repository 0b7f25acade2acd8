#include "packages/common/features/settings/migrate_desktop_settings.h"

#include "packages/common/features/settings/user_settings_repository.h"
#include "runtime/async/state_error.h"

namespace qv {

QCoro::Task<void> migrateDesktopSettings(std::shared_ptr<UserSettingsRepository> repository, OpenPreferences preferences)
{
    LegacyPreferences store(preferences);
    std::optional<bool> onboardingCompleted = store.getBool(legacy_keys::kOnboardingCompleted);
    std::optional<bool> soundsEnabled = store.getBool(legacy_keys::kDictationSoundsEnabled);
    std::optional<QString> location = store.getString(legacy_keys::kIndicatorLocation);
    std::optional<QString> microphoneId = store.getString(legacy_keys::kSelectedMicrophoneId);

    const std::optional<UserSettings> &cached = repository->cachedSettings();
    if (!cached) {
        throw StateError("The user settings must be loaded before local settings can move into them.");
    }
    const UserSettings settings = *cached;

    // What the record holds wins, also when it differs (a stored false included).
    if (settings.desktopOnboardingCompleted) {
        onboardingCompleted.reset();
    }
    if (settings.desktopDictationSoundsEnabled) {
        soundsEnabled.reset();
    }
    if (settings.desktopPillLocation) {
        location.reset();
    }
    const QStringList ids = settings.desktopMicrophoneIds.value_or(QStringList());
    if (microphoneId == (ids.isEmpty() ? std::optional<QString>() : std::optional<QString>(ids.first()))) {
        microphoneId.reset();
    }

    if (onboardingCompleted || soundsEnabled || location || microphoneId) {
        UserSettingsUpdate update;
        update.desktopOnboardingCompleted = onboardingCompleted;
        update.desktopDictationSoundsEnabled = soundsEnabled;
        update.desktopPillLocation = location;
        if (microphoneId) {
            // The local choice is the most recent one: it goes first, and only once.
            QStringList ordered{*microphoneId};
            for (const QString &id : ids) {
                if (id != *microphoneId) {
                    ordered.append(id);
                }
            }
            update.desktopMicrophoneIds = ordered;
        }
        co_await repository->updateUserSettings(std::move(update));
    }

    for (QLatin1StringView key : {legacy_keys::kOnboardingCompleted, legacy_keys::kDictationSoundsEnabled,
                                  legacy_keys::kIndicatorLocation, legacy_keys::kSelectedMicrophoneId}) {
        store.remove(key);
    }
}

} // namespace qv

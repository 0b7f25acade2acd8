#pragma once

#include "packages/common/features/settings/legacy_preferences.h"

#include <qcoro/qcorotask.h>

#include <QLatin1StringView>

#include <memory>

namespace qv {

class UserSettingsRepository;

// The keys under which earlier versions kept the four desktop settings locally.
namespace legacy_keys {
inline constexpr QLatin1StringView kOnboardingCompleted{"desktop_onboarding_completed"};
inline constexpr QLatin1StringView kDictationSoundsEnabled{"desktop.dictation_sounds_enabled"};
inline constexpr QLatin1StringView kIndicatorLocation{"dictation_indicator_location"};
inline constexpr QLatin1StringView kSelectedMicrophoneId{"desktop.selected_microphone_id"};
} // namespace legacy_keys

// Moves the four legacy desktop settings into the user's record, then deletes their
// local keys. A field the record already holds wins over the local value; a local
// microphone goes to the front of the stored list. Needs the repository's cache. Any
// failure ends the move before the keys are deleted, so the next load tries again.
QCoro::Task<void> migrateDesktopSettings(std::shared_ptr<UserSettingsRepository> repository, OpenPreferences preferences);

} // namespace qv

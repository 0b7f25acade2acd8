#pragma once

#include "packages/common/features/settings/legacy_preferences.h"

#include <qcoro/qcorotask.h>

#include <QLatin1StringView>

#include <memory>

namespace qv {

class PushToTalkShortcutService;
class UserSettingsRepository;

// The key under which earlier versions kept the push-to-talk combination locally.
inline constexpr QLatin1StringView kLegacyPushToTalkKey{"push_to_talk_key"};

// Puts the record's push-to-talk combination into force (the default one when none is
// stored). A combination kept locally by an earlier version is saved to the record first
// when the record holds none, and dropped either way. Does nothing, and opens no
// preferences, when no settings were loaded. Failures reach the caller; then the
// local key stays and the combination in force is left as it was.
QCoro::Task<void> applyPushToTalkShortcut(std::shared_ptr<UserSettingsRepository> repository,
                                          PushToTalkShortcutService &shortcuts, OpenPreferences preferences);

} // namespace qv

#include "apps/desktop/features/settings/bloc/push_to_talk_shortcut_cubit.h"

#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/features/settings/user_settings_repository.h"

namespace qv {

PushToTalkShortcutCubit::PushToTalkShortcutCubit(std::shared_ptr<UserSettingsRepository> userSettings,
                                                 PushToTalkShortcutService &shortcuts, CubitObserver *observer)
    : Cubit<PushToTalkShortcutState>(PushToTalkShortcutState{}, observer), _userSettings(std::move(userSettings)),
      _shortcuts(shortcuts)
{
}

PushToTalkShortcutCubit::~PushToTalkShortcutCubit() = default;

QCoro::Task<void> PushToTalkShortcutCubit::save(KeyCombo combo)
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<UserSettingsRepository> store = _userSettings;
    _shortcuts.change(combo);
    if (!isClosed()) {
        emit(PushToTalkShortcutState{AsyncCommandStatus::running});
    }
    AsyncCommandStatus status = AsyncCommandStatus::completed;
    std::exception_ptr failure;
    try {
        co_await store->savePushToTalkShortcut(combo);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    if (failure) {
        addError(failure);
        status = AsyncCommandStatus::error;
    }
    if (!isClosed()) {
        emit(PushToTalkShortcutState{status});
    }
}

} // namespace qv

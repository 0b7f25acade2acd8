#pragma once

#include "packages/common/features/dictation/key_combo.h"
#include "runtime/async/async_command_status.h"
#include "runtime/async/cubit.h"

#include <memory>

namespace qv {

class PushToTalkShortcutService;
class UserSettingsRepository;

struct PushToTalkShortcutState {
    AsyncCommandStatus status = AsyncCommandStatus::initial;

    friend bool operator==(const PushToTalkShortcutState &, const PushToTalkShortcutState &) = default;
};

// Puts a newly recorded push-to-talk combination into force and stores it.
class PushToTalkShortcutCubit final : public Cubit<PushToTalkShortcutState> {
public:
    PushToTalkShortcutCubit(std::shared_ptr<UserSettingsRepository> userSettings, PushToTalkShortcutService &shortcuts,
                            CubitObserver *observer);
    ~PushToTalkShortcutCubit() override;

    // The combination is live at once and stays live when storing it fails (the stored
    // one applies again at the next start); a failure becomes the error status.
    QCoro::Task<void> save(KeyCombo combo);

private:
    std::shared_ptr<UserSettingsRepository> _userSettings;
    PushToTalkShortcutService &_shortcuts;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

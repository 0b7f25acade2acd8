#pragma once

#include "packages/common/features/settings/legacy_preferences.h"
#include "packages/common/utils/completer.h"
#include "runtime/async/async_command_status.h"
#include "runtime/async/clock.h"
#include "runtime/async/cubit.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace qv {

class PushToTalkShortcutService;
class UserSettingsRepository;

// `running` until the settings are loaded and the local ones moved, then `completed`;
// `error` when they could not be loaded in kAttempts tries.
struct SettingsGateState {
    AsyncCommandStatus status = AsyncCommandStatus::running;

    friend bool operator==(const SettingsGateState &, const SettingsGateState &) = default;
};

// Loads the user's settings for everything below the settings gate: tries again a few
// times until they come, moves the legacy local settings into the record, puts the
// stored push-to-talk combination into force, then completes. When the tries run out it
// ends in `error`, from which the user retries (or signs out): the gate never waits for good.
//
// Hold it in a std::shared_ptr: load() keeps it while it runs. The clock, the shortcut
// service and the observer belong to its window and must outlive it until it is closed;
// after close() a running load touches none of them again.
class SettingsGateCubit : public Cubit<SettingsGateState>, public std::enable_shared_from_this<SettingsGateCubit> {
public:
    static constexpr std::chrono::seconds kRetryDelay{3};
    // Loads of one try, kRetryDelay apart.
    static constexpr int kAttempts = 5;

    SettingsGateCubit(std::shared_ptr<UserSettingsRepository> repository, PushToTalkShortcutService &shortcuts,
                      OpenPreferences preferences, Clock &clock, CubitObserver *observer);

    // Runs once per gate. A close while it waits between attempts ends it there; a close
    // during the migration lets the migration finish and skips the shortcut and `completed`.
    QCoro::Task<void> load();
    // From `error`: runs a load again. Nothing in any other state.
    QCoro::Task<void> retry();

    // Also wakes a load that waits for its next attempt, so it ends now rather than
    // holding on until the clock would have woken it.
    QCoro::Task<void> close() override;

private:
    std::shared_ptr<UserSettingsRepository> _repository;
    PushToTalkShortcutService &_shortcuts;
    OpenPreferences _preferences;
    Clock &_clock;
    Timer _retryTimer;
    Completer<void> _wake;
};

} // namespace qv

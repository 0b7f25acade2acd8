#include "packages/common/features/settings/settings_gate_cubit.h"

#include "packages/common/features/settings/apply_push_to_talk_shortcut.h"
#include "packages/common/features/settings/migrate_desktop_settings.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "runtime/async/state_error.h"

namespace qv {

SettingsGateCubit::SettingsGateCubit(std::shared_ptr<UserSettingsRepository> repository,
                                     PushToTalkShortcutService &shortcuts, OpenPreferences preferences, Clock &clock,
                                     CubitObserver *observer)
    : Cubit(SettingsGateState{}, observer), _repository(std::move(repository)), _shortcuts(shortcuts),
      _preferences(std::move(preferences)), _clock(clock)
{
}

QCoro::Task<void> SettingsGateCubit::load()
{
    const auto self = shared_from_this();
    std::optional<UserSettings> settings = co_await self->_repository->refresh();
    // A closed gate belongs to a window that may be gone, and with it the clock, the
    // shortcut service and the observer: nothing of them is touched after a close.
    if (self->isClosed()) {
        co_return;
    }
    if (!settings) {
        // Once per load: each failed refresh has already reported its own cause.
        self->addError(std::make_exception_ptr(StateError("The user settings could not be loaded.")));
        for (int attempt = 1; !settings && attempt < kAttempts; ++attempt) {
            Completer<void> wake;
            self->_wake = wake;
            self->_retryTimer = self->_clock.oneShot(kRetryDelay, [wake]() mutable {
                if (!wake.isCompleted()) {
                    wake.complete();
                }
            });
            QCoro::Task<void> waiting = wake.future();
            co_await std::move(waiting);
            if (self->isClosed()) {
                co_return;
            }
            settings = co_await self->_repository->refresh();
            if (self->isClosed()) {
                co_return;
            }
        }
        if (!settings) {
            self->emit(SettingsGateState{AsyncCommandStatus::error});
            co_return;
        }
    }

    // Neither step keeps the app out: a failure is reported and the load goes on.
    try {
        QCoro::Task<void> migrating = migrateDesktopSettings(self->_repository, self->_preferences);
        co_await std::move(migrating);
    } catch (...) {
        if (!self->isClosed()) {
            self->addError(std::current_exception());
        }
    }
    if (self->isClosed()) {
        co_return;
    }
    try {
        QCoro::Task<void> applying = applyPushToTalkShortcut(self->_repository, self->_shortcuts, self->_preferences);
        co_await std::move(applying);
    } catch (...) {
        if (!self->isClosed()) {
            self->addError(std::current_exception());
        }
    }

    if (!self->isClosed()) {
        self->emit(SettingsGateState{AsyncCommandStatus::completed});
    }
}

QCoro::Task<void> SettingsGateCubit::retry()
{
    const auto self = shared_from_this();
    if (self->isClosed() || self->state().status != AsyncCommandStatus::error) {
        co_return;
    }
    self->emit(SettingsGateState{AsyncCommandStatus::running});
    co_await self->load();
}

QCoro::Task<void> SettingsGateCubit::close()
{
    _retryTimer.cancel();
    if (!_wake.isCompleted()) {
        _wake.complete();
    }
    co_await Cubit::close();
}

} // namespace qv

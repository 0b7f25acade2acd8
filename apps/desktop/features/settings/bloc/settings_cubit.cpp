#include "apps/desktop/features/settings/bloc/settings_cubit.h"

#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/localization/generated/translations.h"

namespace qv {

SettingsState SettingsState::copyWith(const Changes &changes) const
{
    SettingsState next = *this;
    next.fetchStatus = changes.fetchStatus.value_or(fetchStatus);
    next.updateStatus = changes.updateStatus.value_or(updateStatus);
    next.launchAtStartupAvailable = changes.launchAtStartupAvailable.value_or(launchAtStartupAvailable);
    next.launchAtStartupEnabled = changes.launchAtStartupEnabled.value_or(launchAtStartupEnabled);
    next.soundsEnabled = changes.soundsEnabled.value_or(soundsEnabled);
    if (changes.errorMessage) {
        next.errorMessage = *changes.errorMessage;
    }
    return next;
}

SettingsCubit::SettingsCubit(std::shared_ptr<UserSettingsRepository> userSettings, BinaryMessenger &messenger, Texts texts,
                             CubitObserver *observer)
    : Cubit<SettingsState>(SettingsState{}, observer), _userSettings(std::move(userSettings)),
      _repository(std::make_unique<SettingsRepository>(messenger)), _texts(std::move(texts))
{
}

SettingsCubit::~SettingsCubit() = default;

bool SettingsCubit::storedSoundsEnabled() const
{
    const std::optional<UserSettings> &cached = _userSettings->cachedSettings();
    return !cached || cached->desktopDictationSoundsEnabled.value_or(true);
}

QCoro::Task<void> SettingsCubit::initialize()
{
    const std::weak_ptr<bool> alive = _alive;
    emit(state().copyWith({.fetchStatus = AsyncCommandStatus::running, .errorMessage = std::optional<QString>()}));
    if (!isClosed()) {
        emit(state().copyWith({.soundsEnabled = storedSoundsEnabled()}));
    }
    std::exception_ptr failure;
    try {
        const bool enabled = co_await _repository->loadLaunchAtStartup();
        if (alive.expired() || isClosed()) {
            co_return;
        }
        emit(state().copyWith({.fetchStatus = AsyncCommandStatus::completed,
                               .launchAtStartupAvailable = true,
                               .launchAtStartupEnabled = enabled,
                               .errorMessage = std::optional<QString>()}));
        co_return;
    } catch (const SettingsRepositoryException &) {
        failure = std::current_exception();
    } catch (...) {
        // The channel went with this holder: nobody is left to tell.
        if (alive.expired()) {
            co_return;
        }
        throw;
    }
    if (alive.expired()) {
        co_return;
    }
    addError(failure);
    if (!isClosed()) {
        const Translations &t = _texts();
        const QString message = t.common().settings().loading().failed().message(t.desktop().tabs().settings());
        emit(state().copyWith({.fetchStatus = AsyncCommandStatus::error, .errorMessage = message}));
    }
}

QCoro::Task<void> SettingsCubit::setSoundsEnabled(bool enabled)
{
    const std::weak_ptr<bool> alive = _alive;
    // Keeps the store alive for the write even when this holder goes first.
    const std::shared_ptr<UserSettingsRepository> store = _userSettings;
    emit(state().copyWith({.updateStatus = AsyncCommandStatus::running,
                           .soundsEnabled = enabled,
                           .errorMessage = std::optional<QString>()}));
    ++_writesRunning;
    std::exception_ptr failure;
    try {
        UserSettingsUpdate update;
        update.desktopDictationSoundsEnabled = enabled;
        co_await store->updateUserSettings(std::move(update));
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    --_writesRunning;
    if (failure) {
        addError(failure);
    }
    if (isClosed()) {
        co_return;
    }
    SettingsState::Changes changes;
    // Overlapping writes end in any order: once none is left, the flag shows what the
    // store holds, not what the last one to end tried to write.
    if (_writesRunning == 0) {
        changes.soundsEnabled = storedSoundsEnabled();
    }
    if (failure) {
        const Translations &t = _texts();
        changes.updateStatus = AsyncCommandStatus::error;
        changes.errorMessage = t.common().settings().update().failed().message(t.desktop().settings().sounds().title());
    } else {
        changes.updateStatus = AsyncCommandStatus::completed;
    }
    emit(state().copyWith(changes));
}

} // namespace qv

#pragma once

#include "apps/desktop/features/settings/bloc/settings_repository.h"
#include "runtime/async/async_command_status.h"
#include "runtime/async/cubit.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class BinaryMessenger;
class Translations;
class UserSettingsRepository;

struct SettingsState {
    AsyncCommandStatus fetchStatus = AsyncCommandStatus::running;
    AsyncCommandStatus updateStatus = AsyncCommandStatus::initial;
    bool launchAtStartupAvailable = false;
    bool launchAtStartupEnabled = false;
    bool soundsEnabled = true;
    std::optional<QString> errorMessage{};

    // Fields left empty keep their values; `errorMessage` given as an empty inner
    // optional clears the message.
    struct Changes {
        std::optional<AsyncCommandStatus> fetchStatus{};
        std::optional<AsyncCommandStatus> updateStatus{};
        std::optional<bool> launchAtStartupAvailable{};
        std::optional<bool> launchAtStartupEnabled{};
        std::optional<bool> soundsEnabled{};
        std::optional<std::optional<QString>> errorMessage{};
    };
    SettingsState copyWith(const Changes &changes) const;

    // The main screen shows `errorMessage` as a toast when the load or a write has just
    // turned into an error.
    static bool becameError(const SettingsState &previous, const SettingsState &next)
    {
        return (next.fetchStatus == AsyncCommandStatus::error && previous.fetchStatus != AsyncCommandStatus::error)
            || (next.updateStatus == AsyncCommandStatus::error && previous.updateStatus != AsyncCommandStatus::error);
    }

    friend bool operator==(const SettingsState &, const SettingsState &) = default;
};

// The desktop settings the General section shows: the dictation sounds flag, written
// to the settings record, and the launch-at-startup status, read once from the host.
class SettingsCubit final : public Cubit<SettingsState> {
public:
    using Texts = std::function<const Translations &()>;

    SettingsCubit(std::shared_ptr<UserSettingsRepository> userSettings, BinaryMessenger &messenger, Texts texts,
                  CubitObserver *observer);
    ~SettingsCubit() override;

    // Shows the stored sounds flag, then reads the launch-at-startup status. A native
    // failure becomes an error state, never a failure of this call.
    QCoro::Task<void> initialize();
    // Shows `enabled` at once and writes it; a failure becomes an error state. While
    // several writes overlap, the flag shown after the last one ends is the stored one.
    QCoro::Task<void> setSoundsEnabled(bool enabled);

private:
    bool storedSoundsEnabled() const;

    std::shared_ptr<UserSettingsRepository> _userSettings;
    std::unique_ptr<SettingsRepository> _repository;
    Texts _texts;
    int _writesRunning = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

#pragma once

#include "packages/capturio_platform_interface/input_device.h"
#include "runtime/async/cubit.h"
#include "runtime/async/stream.h"

#include <QList>

#include <memory>
#include <optional>

namespace qv {

class MicrophoneSelectionRepository;

// What the microphone picker shows.
struct MicrophoneState {
    QList<InputDevice> devices{};
    // None: the system's default input.
    std::optional<InputDevice> selected{};
    bool busy = true;

    // The values given replace the current ones; `selected` given as std::nullopt
    // inside the outer optional chooses the system default.
    MicrophoneState copyWith(std::optional<QList<InputDevice>> newDevices = std::nullopt,
                             std::optional<std::optional<InputDevice>> newSelected = std::nullopt,
                             std::optional<bool> newBusy = std::nullopt) const
    {
        return {newDevices ? *newDevices : devices, newSelected ? *newSelected : selected, newBusy.value_or(busy)};
    }

    friend bool operator==(const MicrophoneState &, const MicrophoneState &) = default;
};

// The microphone picker's state holder: the repository's devices and selection.
class MicrophoneCubit : public Cubit<MicrophoneState> {
public:
    MicrophoneCubit(MicrophoneSelectionRepository &repository, CubitObserver *observer);
    ~MicrophoneCubit() override;

    // Follows the repository's device changes, then refreshes and leaves the busy state.
    QCoro::Task<void> initialize();
    // Records the user's choice (none = the system default).
    void select(std::optional<InputDevice> device);
    QCoro::Task<void> close() override;

private:
    void showRepository(std::optional<bool> busy);

    MicrophoneSelectionRepository &_repository;
    StreamSubscription _deviceChanges;
    bool _subscribed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

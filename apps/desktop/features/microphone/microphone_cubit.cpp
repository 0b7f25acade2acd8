#include "apps/desktop/features/microphone/microphone_cubit.h"

#include "apps/desktop/features/microphone/microphone_selection_repository.h"

namespace qv {

MicrophoneCubit::MicrophoneCubit(MicrophoneSelectionRepository &repository, CubitObserver *observer)
    : Cubit<MicrophoneState>(MicrophoneState{}, observer), _repository(repository)
{
}

MicrophoneCubit::~MicrophoneCubit() = default;

QCoro::Task<void> MicrophoneCubit::initialize()
{
    if (!_subscribed) {
        _subscribed = true;
        _deviceChanges = _repository.deviceChanges().listen([this](const QList<InputDevice> &) {
            if (!isClosed()) {
                showRepository(std::nullopt);
            }
        });
    }
    const std::weak_ptr<bool> alive = _alive;
    co_await _repository.refresh();
    if (alive.expired() || isClosed()) {
        co_return;
    }
    showRepository(false);
}

void MicrophoneCubit::select(std::optional<InputDevice> device)
{
    _repository.select(device);
    if (!isClosed()) {
        const std::optional<std::optional<InputDevice>> selected(std::in_place, std::move(device));
        emit(state().copyWith(std::nullopt, selected, false));
    }
}

QCoro::Task<void> MicrophoneCubit::close()
{
    _deviceChanges.cancel();
    co_await Cubit<MicrophoneState>::close();
}

void MicrophoneCubit::showRepository(std::optional<bool> busy)
{
    const std::optional<std::optional<InputDevice>> selected(std::in_place, _repository.selected());
    emit(state().copyWith(_repository.devices(), selected, busy));
}

} // namespace qv

#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_cubit.h"

#include "runtime/async/spawn.h"

#include <QClipboard>
#include <QGuiApplication>

namespace qv {

DictationIndicatorState DictationIndicatorState::copyWith(const Changes &changes) const
{
    DictationIndicatorState next = *this;
    if (changes.hovered) {
        next.hovered = *changes.hovered;
    }
    if (changes.location) {
        next.location = *changes.location;
    }
    if (changes.locationIsBeingChanged) {
        next.locationIsBeingChanged = *changes.locationIsBeingChanged;
    }
    if (changes.snapshot) {
        next.snapshot = *changes.snapshot;
    }
    return next;
}

std::optional<DictationNotification> DictationIndicatorState::shownNotification() const
{
    if (snapshot.status == DictationStatus::starting || snapshot.status == DictationStatus::recording) {
        return std::nullopt;
    }
    return snapshot.notification;
}

DictationIndicatorCubit::DictationIndicatorCubit(std::unique_ptr<DictationIndicatorRepository> repository,
                                                 CubitObserver *observer, std::weak_ptr<ErrorReporter> errors)
    : Cubit(DictationIndicatorState{}, observer)
    , _repository(std::move(repository))
    , _errors(std::move(errors))
{
}

DictationIndicatorCubit::~DictationIndicatorCubit() = default;

QCoro::Task<void> DictationIndicatorCubit::initialize()
{
    _snapshotSubscription = _repository->snapshots().listen([this](const DictationSnapshot &s) { onSnapshot(s); });
    _hoverSubscription = _repository->hovered().listen([this](bool hovered) {
        if (!isClosed()) {
            emit(state().copyWith({.hovered = hovered}));
        }
    });
    // The subscriptions stand before the handlers, so no message is lost.
    _repository->listen();

    const std::weak_ptr<char> alive = _alive;
    const DictationIndicatorLocation location = co_await _repository->savedLocation();
    if (alive.expired() || isClosed()) {
        co_return;
    }
    // A drop while the answer was on its way is the newer choice.
    if (location != state().location && !_locationChosen) {
        emit(state().copyWith({.location = location}));
    }
    co_await _repository->showWindow();
}

void DictationIndicatorCubit::onSnapshot(const DictationSnapshot &snapshot)
{
    if (isClosed()) {
        return;
    }
    emit(state().copyWith({.snapshot = snapshot}));
    // A snapshot shows the main instance answers again: the location it missed goes now.
    if (_unsavedLocation && _savesInFlight == 0) {
        save(*_unsavedLocation);
    }
}

void DictationIndicatorCubit::send(DictationIndicatorAction action)
{
    spawn(_repository->sendAction(action), _errors, QStringLiteral("DictationIndicatorCubit"));
}

void DictationIndicatorCubit::copy(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(text);
    }
}

void DictationIndicatorCubit::startMoving()
{
    if (isClosed()) {
        return;
    }
    emit(state().copyWith({.locationIsBeingChanged = true}));
    sendClickableArea(DictationIndicatorWindowService::kFullWindowArea);
}

void DictationIndicatorCubit::stopMoving(std::optional<DictationIndicatorLocation> location)
{
    if (isClosed()) {
        return;
    }
    emit(state().copyWith({.location = location, .locationIsBeingChanged = false}));
    if (location) {
        _locationChosen = true;
        save(*location);
    }
    sendClickableArea(_clickableArea);
}

void DictationIndicatorCubit::setClickableArea(QRectF area)
{
    _clickableArea = area;
    if (!state().locationIsBeingChanged) {
        sendClickableArea(area);
    }
}

void DictationIndicatorCubit::sendClickableArea(QRectF area)
{
    spawn(_repository->setClickableArea(area), _errors, QStringLiteral("DictationIndicatorCubit"));
}

void DictationIndicatorCubit::save(DictationIndicatorLocation location)
{
    spawn(saveLocation(location), _errors, QStringLiteral("DictationIndicatorCubit"));
}

QCoro::Task<void> DictationIndicatorCubit::saveLocation(DictationIndicatorLocation location)
{
    const std::weak_ptr<char> alive = _alive;
    // The newest choice is the one to keep; an older retry must not undo it.
    _unsavedLocation = location;
    ++_savesInFlight;
    std::exception_ptr failure;
    try {
        co_await _repository->saveLocation(location);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    --_savesInFlight;
    if (failure) {
        // Kept in _unsavedLocation; the failure still goes to crash reporting.
        std::rethrow_exception(failure);
    }
    if (_unsavedLocation == location) {
        _unsavedLocation.reset();
    }
}

QCoro::Task<void> DictationIndicatorCubit::close()
{
    _snapshotSubscription.cancel();
    _hoverSubscription.cancel();
    co_await Cubit::close();
}

} // namespace qv

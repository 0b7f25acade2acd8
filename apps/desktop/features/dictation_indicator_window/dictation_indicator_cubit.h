#pragma once

#include "apps/desktop/features/dictation/dictation_snapshot.h"
#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_location.h"
#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_repository.h"
#include "runtime/async/cubit.h"

#include <QRectF>

#include <memory>
#include <optional>

namespace qv {

// What the indicator shows: the main instance's last snapshot, whether the pointer is
// over the pill, where the pill docks and whether the user drags it. Deliberately not
// comparable: every emitted state reaches the views.
struct DictationIndicatorState {
    DictationSnapshot snapshot = DictationSnapshot::initialSnapshot();
    bool hovered = false;
    DictationIndicatorLocation location = DictationIndicatorLocation::bottom;
    bool locationIsBeingChanged = false;

    struct Changes {
        std::optional<bool> hovered{};
        std::optional<DictationIndicatorLocation> location{};
        std::optional<bool> locationIsBeingChanged{};
        std::optional<DictationSnapshot> snapshot{};
    };
    DictationIndicatorState copyWith(const Changes &changes) const;

    // The notice to show: none while a dictation starts or records.
    std::optional<DictationNotification> shownNotification() const;
};

// The indicator instance's one state holder: mirrors the main instance's snapshots and
// the native hover reports, forwards the pill's buttons, and docks and saves the pill.
class DictationIndicatorCubit : public Cubit<DictationIndicatorState> {
public:
    DictationIndicatorCubit(std::unique_ptr<DictationIndicatorRepository> repository, CubitObserver *observer,
                            std::weak_ptr<ErrorReporter> errors);
    ~DictationIndicatorCubit() override;

    // Subscribes, registers the handlers, loads the saved location, shows the window.
    QCoro::Task<void> initialize();

    // Views do not wait for these; their failures go to crash reporting.
    void start() { send(DictationIndicatorAction::start); }
    void cancel() { send(DictationIndicatorAction::cancel); }
    void finish() { send(DictationIndicatorAction::finish); }
    void dismiss() { send(DictationIndicatorAction::dismiss); }
    void copy(const QString &text);

    void startMoving();
    void stopMoving(std::optional<DictationIndicatorLocation> location);
    void setClickableArea(QRectF area);

    QCoro::Task<void> close() override;

    // A location whose saving failed and is sent again with the next snapshot.
    std::optional<DictationIndicatorLocation> unsavedLocation() const { return _unsavedLocation; }

private:
    void send(DictationIndicatorAction action);
    void onSnapshot(const DictationSnapshot &snapshot);
    void save(DictationIndicatorLocation location);
    QCoro::Task<void> saveLocation(DictationIndicatorLocation location);
    void sendClickableArea(QRectF area);

    std::unique_ptr<DictationIndicatorRepository> _repository;
    std::weak_ptr<ErrorReporter> _errors;
    QRectF _clickableArea;
    std::optional<DictationIndicatorLocation> _unsavedLocation;
    // The user dropped the pill somewhere: the stored location no longer applies.
    bool _locationChosen = false;
    // Snapshots come many a second: one retry at a time.
    int _savesInFlight = 0;
    StreamSubscription _snapshotSubscription;
    StreamSubscription _hoverSubscription;
    // Coroutines check it after every wait: the holder may be gone by then.
    std::shared_ptr<char> _alive = std::make_shared<char>();
};

} // namespace qv

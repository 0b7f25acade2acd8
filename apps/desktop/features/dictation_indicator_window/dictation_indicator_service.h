#pragma once

#include "apps/desktop/features/dictation/dictation_snapshot.h"
#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_location.h"
#include "runtime/async/stream.h"
#include "runtime/core/error_reporter.h"
#include "runtime/instance/window_channel.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace qv {

class UiInstance;

// Both window channels between the main instance and the indicator instance, both ends:
// "quorvane/dictation_indicator" carries the dictation snapshot to the indicator,
// "quorvane/dictation_indicator_actions" the user's actions and the pill's location
// back. Each instance makes its own; the main one uses the main half, the indicator
// the other. Any ChannelError of a call is the window channel failing (no indicator
// yet, no handler, a handler that refused the call).
class DictationIndicatorService {
public:
    DictationIndicatorService(UiInstance &instance, std::weak_ptr<ErrorReporter> errors);
    DictationIndicatorService(const DictationIndicatorService &) = delete;
    DictationIndicatorService &operator=(const DictationIndicatorService &) = delete;

    // ---- main instance ----

    // Creates the indicator window unless one exists; false when it did.
    QCoro::Task<bool> show();
    // Sends the snapshot. A failing window channel is reported once per run of failures
    // (a success ends the run) and never fails the call.
    QCoro::Task<void> publish(DictationSnapshot snapshot);
    // Answers the indicator: its actions, its new location, the stored location.
    void listenForActions();
    Stream<DictationIndicatorAction> actions() const { return _actions.stream(); }
    Stream<QString> locationChanges() const { return _locationChanges.stream(); }
    // The stored location name the indicator gets when it asks; sends nothing.
    void setLocation(std::optional<QString> location) { _location = std::move(location); }
    const std::optional<QString> &location() const { return _location; }

    // ---- indicator instance ----

    // Takes the main instance's snapshots; a malformed one fails its call and is dropped.
    void listen();
    Stream<DictationSnapshot> snapshots() const { return _snapshots.stream(); }
    // Sends an action; a failing window channel is swallowed.
    QCoro::Task<void> sendAction(DictationIndicatorAction action);
    // The stored location; bottom when none is stored, the name is no location, or the
    // window channel fails.
    QCoro::Task<DictationIndicatorLocation> savedLocation();
    // Sends the new location; every failure reaches the caller.
    QCoro::Task<void> saveLocation(DictationIndicatorLocation location);

private:
    QCoro::Task<QCborValue> handleAction(MethodCall call);
    QCoro::Task<QCborValue> handleState(MethodCall call);
    int indicatorWindowId() const;

    QPointer<UiInstance> _instance;
    std::weak_ptr<ErrorReporter> _errors;
    WindowMethodChannel _snapshotChannel;
    WindowMethodChannel _actionChannel;
    StreamController<DictationSnapshot> _snapshots;
    StreamController<DictationIndicatorAction> _actions;
    StreamController<QString> _locationChanges;
    bool _channelFailureReported = false;
    std::optional<QString> _location;
};

} // namespace qv

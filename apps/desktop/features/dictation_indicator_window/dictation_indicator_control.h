#pragma once

#include "apps/desktop/features/dictation/dictation_snapshot.h"
#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_location.h"
#include "runtime/async/stream.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace qv {

// How the dictation orchestrator drives the floating indicator window of the main
// instance: it shows the window, publishes every snapshot to it, and hears its buttons
// and where the user moved it. The indicator repository is the real one; tests put
// their own in its place.
class DictationIndicatorControl {
public:
    virtual ~DictationIndicatorControl() = default;

    // The place the indicator asks for when it starts (a location name), or none.
    virtual void setLocation(std::optional<QString> location) = 0;
    // Starts answering the indicator's calls (actions, saved and new locations).
    virtual void listenForActions() = 0;
    // Creates the indicator window; false when it existed already.
    virtual QCoro::Task<bool> show() = 0;
    // Sends one snapshot to the indicator window.
    virtual QCoro::Task<void> publish(DictationSnapshot snapshot) = 0;
    // Broadcast.
    virtual Stream<DictationIndicatorAction> actions() const = 0;
    // The location names the indicator saved; broadcast.
    virtual Stream<QString> locationChanges() const = 0;
};

} // namespace qv

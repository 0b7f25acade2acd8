#pragma once

#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_control.h"
#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_service.h"
#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_window_service.h"

#include <memory>

namespace qv {

// The indicator's channels behind one object; each instance makes its own. The main
// instance's dictation orchestrator uses show, publish, listenForActions, actions,
// locationChanges and setLocation; the indicator's state holder the rest.
class DictationIndicatorRepository final : public DictationIndicatorControl {
public:
    DictationIndicatorRepository(UiInstance &instance, std::weak_ptr<ErrorReporter> errors);
    DictationIndicatorRepository(const DictationIndicatorRepository &) = delete;
    DictationIndicatorRepository &operator=(const DictationIndicatorRepository &) = delete;

    // ---- main instance ----
    QCoro::Task<bool> show() override { return _service.show(); }
    QCoro::Task<void> publish(DictationSnapshot snapshot) override { return _service.publish(std::move(snapshot)); }
    void listenForActions() override { _service.listenForActions(); }
    Stream<DictationIndicatorAction> actions() const override { return _service.actions(); }
    Stream<QString> locationChanges() const override { return _service.locationChanges(); }
    void setLocation(std::optional<QString> location) override { _service.setLocation(std::move(location)); }

    // ---- indicator instance ----
    // The snapshot handler and the hover handler.
    void listen()
    {
        _service.listen();
        _window.listen();
    }
    Stream<DictationSnapshot> snapshots() const { return _service.snapshots(); }
    Stream<bool> hovered() const { return _window.hovered(); }
    QCoro::Task<void> sendAction(DictationIndicatorAction action) { return _service.sendAction(action); }
    QCoro::Task<DictationIndicatorLocation> savedLocation() { return _service.savedLocation(); }
    QCoro::Task<void> saveLocation(DictationIndicatorLocation location) { return _service.saveLocation(location); }
    QCoro::Task<void> showWindow() { return _window.show(); }
    QCoro::Task<void> setClickableArea(QRectF area) { return _window.setClickableArea(area); }

private:
    DictationIndicatorService _service;
    DictationIndicatorWindowService _window;
};

} // namespace qv

#pragma once

#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_cubit.h"
#include "runtime/async/clock.h"
#include "runtime/async/cubit.h"
#include "runtime/core/error_reporter.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>

namespace qv {

class LocaleSettings;
class MovableIndicator;
class UiInstance;

// What the indicator instance is made of; its context's objects.
struct DictationIndicatorParts {
    Clock *clock = nullptr;
    LocaleSettings *localeSettings = nullptr;
    // Crash reporting's observer: failures of the instance's state holders go there.
    CubitObserver *observer = nullptr;
    std::weak_ptr<ErrorReporter> errors;
};

// The indicator instance's root view: its state holder, made and initialised at once,
// and the movable pill in the desktop theme on a transparent page.
class DictationIndicatorApp : public QWidget {
    Q_OBJECT
public:
    DictationIndicatorApp(UiInstance &instance, const DictationIndicatorParts &parts, QWidget *parent = nullptr);
    ~DictationIndicatorApp() override;

    DictationIndicatorCubit &cubit() const { return *_cubit; }
    MovableIndicator *movable() const { return _movable; }

private:
    std::unique_ptr<DictationIndicatorCubit> _cubit;
    MovableIndicator *_movable;
};

// The indicator instance's entry: the window's set-up, the device locale, the root
// view, then the window shown without activating the app. Failures propagate.
QCoro::Task<void> runIndicatorWindow(QPointer<UiInstance> instance, DictationIndicatorParts parts);

} // namespace qv

#pragma once

#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QWidget;

namespace qv {

class Clock;
class CubitObserver;
class PushToTalkShortcutService;

// What the onboarding screens need of the app besides their state holder: the clock that
// animates the level bars, the push-to-talk combination in force (the shortcut steps show
// it and the help overlay changes it), and where failures go. The onboarding gate provides
// it in its scope, next to the OnboardingCubit.
struct OnboardingViewContext {
    Clock *clock = nullptr;
    PushToTalkShortcutService *shortcuts = nullptr;
    CubitObserver *observer = nullptr;
    std::weak_ptr<ErrorReporter> errors{};
};

// The context of the onboarding scope above `view` (which must be placed in its tree).
const OnboardingViewContext &onboardingContextAt(const QWidget *view);

// Starts an operation of the state holder from a control; nobody waits for it and its
// failure goes to the onboarding's error reporter. The operation is given as a maker:
// it may change the step before it first suspends, which replaces the view that
// started it, so where failures go is read from the view before it starts.
void startFrom(const QWidget *view, const std::function<QCoro::Task<void>()> &operation);

} // namespace qv

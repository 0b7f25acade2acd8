#pragma once

#include "apps/desktop/features/onboarding/bloc/onboarding_state.h"
#include "packages/common/widgets/photo_pane_layout.h"
#include "runtime/async/stream.h"

#include <QPointer>
#include <QWidget>

namespace qv {

class OnboardingCubit;

// The onboarding's two panes: the photo (key "onboarding-photo") beside the step.
class OnboardingLayout : public PhotoPaneLayout {
    Q_OBJECT

public:
    explicit OnboardingLayout(QWidget *parent);
};

// The onboarding screen: the layout with the screen of the current step, and the shortcut
// help over everything while it is open. Builds a step's screen when the step changes.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    OnboardingView(OnboardingCubit &cubit, QWidget *parent);
    ~OnboardingView() override;

    OnboardingLayout *onboardingLayout() const { return _layout; }
    // Null while closed.
    QWidget *helpOverlay() const { return _help; }
    OnboardingStep shownStep() const { return _shownStep; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void render(const OnboardingState &state);
    void showStep(OnboardingStep step);

    OnboardingCubit &_cubit;
    QWidget *_content;
    OnboardingLayout *_layout;
    QWidget *_help = nullptr;
    QPointer<QWidget> _focusBeforeHelp;
    OnboardingStep _shownStep = OnboardingStep::goals;
    bool _built = false;
    StreamSubscription _states;
};

} // namespace qv

// Stand-in screens for the steps that are not built yet: the frame with the step's
// title and a Continue that moves on, so the flow can be walked end to end.
#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"
#include "apps/desktop/features/onboarding/view/onboarding_steps.h"
#include "apps/desktop/features/onboarding/view/onboarding_view_context.h"
#include "apps/desktop/features/onboarding/view/onboarding_widgets.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {

QWidget *pendingStep(OnboardingCubit &cubit, QWidget *parent, const QString &title, bool showBack, bool showSkip,
                     std::function<void(QWidget *)> onContinue)
{
    auto *holder = new QWidget(parent);
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    // Made without a parent or a handler: GuidedStep takes it as its footer, and the handler can
    // be set only once the pointer it captures exists.
    auto *footer = new PrimaryButton(QStringLiteral("Continue"), {}, nullptr);
    auto *step = new GuidedStep(cubit, {.showBack = showBack, .showSkip = showSkip, .title = title, .footer = footer},
                                holder);
    footer->setOnPressed([footer, onContinue] { onContinue(footer); });
    layout->addWidget(step);
    return holder;
}

} // namespace

// Runs directly on the cubit with no task to start, so the button passed in is ignored; the
// company step does the same.
QWidget *buildProfileView(OnboardingCubit &cubit, QWidget *parent)
{
    return pendingStep(cubit, parent, QStringLiteral("Profile"), false, true,
                       [&cubit](QWidget *) { cubit.confirmProfile(); });
}

QWidget *buildCompanyView(OnboardingCubit &cubit, QWidget *parent)
{
    return pendingStep(cubit, parent, QStringLiteral("Company"), true, false,
                       [&cubit](QWidget *) { cubit.confirmCompany(); });
}

QWidget *buildGoalsView(OnboardingCubit &cubit, QWidget *parent)
{
    return pendingStep(cubit, parent, QStringLiteral("Goals"), true, false, [&cubit](QWidget *view) {
        // This screen offers no goals to pick, so one is filled in before confirming. The toggle
        // runs only on an empty list: with a goal already present, for example after coming back
        // to this step, the choice is left as it is.
        if (cubit.state().goals.isEmpty()) {
            cubit.toggleGoal(OnboardingGoal::writingEmails);
        }
        startFrom(view, cubit.confirmGoals());
    });
}

QWidget *buildShortcutTestView(OnboardingCubit &cubit, QWidget *parent)
{
    return pendingStep(cubit, parent, QStringLiteral("Shortcut"), true, true,
                       [&cubit](QWidget *view) { startFrom(view, cubit.confirmShortcutTest()); });
}

QWidget *buildDoubleTapShortcutTestView(OnboardingCubit &cubit, QWidget *parent)
{
    return pendingStep(cubit, parent, QStringLiteral("Double tap"), true, true,
                       [&cubit](QWidget *view) { startFrom(view, cubit.confirmDoubleTapShortcutTest()); });
}

QWidget *buildPracticeDictationView(OnboardingCubit &cubit, QWidget *parent)
{
    return pendingStep(cubit, parent, QStringLiteral("Practice"), true, true, [&cubit](QWidget *view) {
        // Text made only of spaces counts as empty. "  " is replaced by the filler, while " hello
        // " is kept untrimmed, because the trimming serves the test alone.
        if (cubit.state().practiceText.trimmed().isEmpty()) {
            cubit.updatePracticeText(QStringLiteral("Practice"));
        }
        startFrom(view, cubit.confirmPractice());
    });
}

// Continue here completes the whole onboarding instead of confirming a single step. The gate moves
// on to the main screen once a state reports completed.
QWidget *buildSelectionPracticeView(OnboardingCubit &cubit, QWidget *parent)
{
    return pendingStep(cubit, parent, QStringLiteral("Selection"), true, true,
                       [&cubit](QWidget *view) { startFrom(view, cubit.completeOnboarding()); });
}

QWidget *buildShortcutHelpDialog(OnboardingCubit &cubit, QWidget *parent)
{
    auto *overlay = new QWidget(parent);
    auto *layout = new QVBoxLayout(overlay);
    auto *close = new QPushButton(QStringLiteral("Close"), overlay);
    // Close only tells the cubit and does not remove the overlay, so taking it down is left to
    // whoever asked for it. With the overlay as context, the connection ends when the overlay is
    // destroyed.
    QObject::connect(close, &QPushButton::clicked, overlay, [&cubit] { cubit.hideShortcutHelp(); });
    layout->addWidget(close, 0, Qt::AlignCenter);
    return overlay;
}

} // namespace qv

#pragma once

// The screens of the onboarding's steps, one builder each.
//
// How the onboarding uses them: OnboardingView shows one step at a time inside its
// two-pane layout and calls the builder of the step in OnboardingState::step whenever the
// step changes (and again when the UI language changes); the screen it built before is
// deleted then. A builder gets the state holder and the parent the screen goes into; the
// parent is already placed below the onboarding gate's scope, so
// onboardingContextAt(parent) (onboarding_view_context.h) gives the clock, the push-to-talk
// service and the error reporter, and ProviderScope::read finds the session's objects
// (UserSettingsRepository, the settings views' SettingsViewContext, ...). Each screen
// follows the state holder's stream itself for what changes while it shows, and starts
// operations with startFrom(view, [&] { return cubit.operation(); }). The shared frame and controls are in
// onboarding_widgets.h.
//
// The help overlay is laid over the whole onboarding screen (above any step) while
// OnboardingState::shortcutHelpVisible is true; OnboardingView builds it when it opens and
// deletes it when it closes.

class QWidget;

namespace qv {

class OnboardingCubit;

QWidget *buildProfileView(OnboardingCubit &cubit, QWidget *parent);
QWidget *buildCompanyView(OnboardingCubit &cubit, QWidget *parent);
QWidget *buildGoalsView(OnboardingCubit &cubit, QWidget *parent);
QWidget *buildMicrophoneTestView(OnboardingCubit &cubit, QWidget *parent);
QWidget *buildShortcutTestView(OnboardingCubit &cubit, QWidget *parent);
QWidget *buildDoubleTapShortcutTestView(OnboardingCubit &cubit, QWidget *parent);
QWidget *buildPracticeDictationView(OnboardingCubit &cubit, QWidget *parent);
QWidget *buildSelectionPracticeView(OnboardingCubit &cubit, QWidget *parent);

// The help overlay of the shortcut steps, filling `parent`.
QWidget *buildShortcutHelpDialog(OnboardingCubit &cubit, QWidget *parent);

} // namespace qv

/*
 * Chooses between an empty frame, the onboarding steps and the main screen, and sets up the
 * providers the steps read from. The constructor builds the scope first, because the cubit lives
 * in it, then subscribes to the cubit's states and renders the current one. From then on render
 * alone replaces the visible widget, whenever a state calls for a different screen.
 */
#include "apps/desktop/features/onboarding/view/onboarding_gate.h"

#include "apps/desktop/features/microphone/microphone_selection_repository.h"
#include "apps/desktop/features/onboarding/repository/microphone_test_repository.h"
#include "apps/desktop/features/onboarding/view/onboarding_view.h"
#include "apps/desktop/features/settings/view/settings_view_context.h"
#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/provider_scope.h"

#include <QVBoxLayout>

namespace qv {

namespace {

// The factories run through the scope and may outlive this call, so they capture copies of the
// fields they need and never the parts reference.
std::vector<ProviderScope::Entry> gateEntries(const OnboardingGateParts &parts)
{
    std::vector<ProviderScope::Entry> entries;
    const OnboardingViewContext view = parts.view;
    entries.push_back(provide<OnboardingViewContext>(
        [view](ProviderScope &) { return std::make_shared<OnboardingViewContext>(view); }));
    // The shortcut help lays the settings' push-to-talk section over the steps.
    entries.push_back(provide<SettingsViewContext>([view](ProviderScope &) {
        return std::make_shared<SettingsViewContext>(
            SettingsViewContext{.shortcuts = view.shortcuts, .observer = view.observer, .errors = view.errors});
    }));
    const auto capture = parts.capture;
    const auto texts = parts.texts;
    // The cubit is created at once, not on first read. Its repositories are looked up from the
    // scope passed in, so they must be provided at or above the gate.
    entries.push_back(provide<OnboardingCubit>(
        [view, capture, texts](ProviderScope &scope) {
            OnboardingCubit::Parts cubitParts{
                .shortcuts = ProviderScope::readShared<DictationShortcutRepository>(&scope),
                .microphones = ProviderScope::readShared<MicrophoneSelectionRepository>(&scope),
                .settings = ProviderScope::readShared<UserSettingsRepository>(&scope),
                .microphoneTester = [capture, errors = view.errors] {
                    // Every call makes a new test repository around whatever capture() returns at
                    // that moment.
                    return std::make_shared<MicrophoneTestRepository>(capture(), errors);
                },
                .texts = texts,
                .observer = view.observer,
                .errors = view.errors};
            auto cubit = std::make_shared<OnboardingCubit>(std::move(cubitParts));
            // Initialization is started but not waited for. Until a state reports initialized, the
            // gate shows its empty frame.
            spawn(cubit->initialize(), view.errors, QStringLiteral("OnboardingCubit"));
            return cubit;
        },
        closeOnRelease<OnboardingCubit>(view.errors), ProviderScope::Creation::atOnce));
    return entries;
}

} // namespace

OnboardingGate::OnboardingGate(OnboardingGateParts parts, std::function<QWidget *(QWidget *)> child, QWidget *parent)
    : QWidget(parent), _child(std::move(child))
{
    setObjectName(QStringLiteral("OnboardingGate"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _scope = new ProviderScope(gateEntries(parts), this);
    _scope->setObjectName(QStringLiteral("OnboardingScope"));
    layout->addWidget(_scope);
    _holder = new QWidget(_scope);
    auto *holderLayout = new QVBoxLayout(_holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    _scope->setContent(_holder);
    // Needs the scope from above, since cubit() looks the cubit up in it on each call.
    _states = cubit().stream().listen([this](const OnboardingState &state) { render(state); });
    render(cubit().state());
}

OnboardingGate::~OnboardingGate()
{
    // The child widgets, the scope among them, are deleted afterwards by the QWidget base
    // destructor. Cancelling first keeps a late state from calling render on a gate that is being
    // taken down.
    _states.cancel();
}

OnboardingCubit &OnboardingGate::cubit() const
{
    return ProviderScope::read<OnboardingCubit>(_scope);
}

QWidget *OnboardingGate::current() const
{
    return _current;
}

void OnboardingGate::render(const OnboardingState &state)
{
    // The initialized flag is tested first, so completed counts for nothing before it is set:
    // completed without initialized still gives the empty frame.
    const Shown wanted = !state.initialized ? Shown::nothing : state.completed ? Shown::child : Shown::onboarding;
    // The check on _current lets the very first call through. _shown already starts as nothing, so
    // otherwise an uninitialized first state would return before the empty frame was made.
    if (wanted == _shown && _current) {
        return;
    }
    _shown = wanted;
    // The old view may be the one whose control asked for this change: it goes on a later turn.
    if (QWidget *old = std::exchange(_current, nullptr)) {
        // Hidden and taken out of the layout right away, so the old view shares no space with its
        // successor while it waits to be deleted.
        old->hide();
        _holder->layout()->removeWidget(old);
        old->deleteLater();
    }
    switch (wanted) {
    case Shown::nothing: _current = new QWidget(_holder); break;
    case Shown::onboarding: _current = new OnboardingView(cubit(), _holder); break;
    case Shown::child: _current = _child(_holder); break;
    }
    // The child factory has to return a widget, as its result is used here without a check.
    _holder->layout()->addWidget(_current);
    _current->show();
    focusFirstControl(_current);
}

} // namespace qv

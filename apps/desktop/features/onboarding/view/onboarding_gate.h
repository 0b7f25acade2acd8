#pragma once

#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"
#include "apps/desktop/features/onboarding/view/onboarding_view_context.h"
#include "runtime/async/stream.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace qv {

class ProviderScope;
class RecordPlatform;
class Translations;

// What the onboarding gate needs besides the session's repositories above it.
struct OnboardingGateParts {
    OnboardingViewContext view{};
    // The capture plugin the microphone test records through (with a recorder of its own).
    std::function<std::shared_ptr<RecordPlatform>()> capture{};
    std::function<const Translations &()> texts{};
};

// Shows the main screen once onboarding is complete. Makes the onboarding's state holder at
// once from the session's shortcut, microphone and settings repositories above it, reads
// the stored completion flag, and provides the holder below; closes it when it goes.
class OnboardingGate : public QWidget {
    Q_OBJECT

public:
    enum class Shown { nothing, onboarding, child };

    OnboardingGate(OnboardingGateParts parts, std::function<QWidget *(QWidget *)> child, QWidget *parent);
    ~OnboardingGate() override;

    Shown shown() const { return _shown; }
    OnboardingCubit &cubit() const;
    // What the gate shows now: an empty frame, the onboarding or the child.
    QWidget *current() const;

private:
    void render(const OnboardingState &state);

    std::function<QWidget *(QWidget *)> _child;
    ProviderScope *_scope;
    QWidget *_holder = nullptr;
    QWidget *_current = nullptr;
    Shown _shown = Shown::nothing;
    StreamSubscription _states;
};

} // namespace qv

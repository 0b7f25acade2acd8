#pragma once

#include "apps/desktop/features/onboarding/bloc/onboarding_state.h"
#include "runtime/async/cubit.h"
#include "runtime/async/stream.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class DictationShortcutRepository;
class MicrophoneSelectionRepository;
class MicrophoneTestRepository;
class Translations;
class UserSettingsRepository;

// Makes the microphone tester when the test first needs it.
using MicrophoneTesterFactory = std::function<std::shared_ptr<MicrophoneTestRepository>()>;

// The onboarding's state holder: every operation the step screens call. It uses the
// session's repositories but never disposes them; it owns the microphone tester.
// While the shortcut tests run it keeps the key binding in demo mode, so pressing the
// push-to-talk key dictates nothing before the practice step.
class OnboardingCubit : public Cubit<OnboardingState> {
public:
    struct Parts {
        std::shared_ptr<DictationShortcutRepository> shortcuts;
        std::shared_ptr<MicrophoneSelectionRepository> microphones;
        std::shared_ptr<UserSettingsRepository> settings;
        MicrophoneTesterFactory microphoneTester;
        // The catalogue in the current UI language.
        std::function<const Translations &()> texts;
        CubitObserver *observer = nullptr;
        // Where the unawaited completion write reports a failure.
        std::weak_ptr<ErrorReporter> errors;
    };

    explicit OnboardingCubit(Parts parts);
    ~OnboardingCubit() override;

    // Reads the stored completion flag from the settings cache (no fetch), sets demo
    // mode while onboarding is not complete, then marks the state initialized.
    QCoro::Task<void> initialize();

    void updateName(QString text);
    void updateEhrSystem(QString text);
    void updateCompanyName(QString text);
    void updatePhoneNumber(QString text);
    void updateCountry(QString code);
    void updateCompanySize(CompanySize size);
    void updatePracticeText(QString text);
    // Adds the goal, or removes it when it was chosen.
    void toggleGoal(OnboardingGoal goal);

    void confirmProfile();
    void confirmCompany();
    QCoro::Task<void> confirmGoals();

    // Makes `device` (none: the system default) the app's microphone and restarts the
    // test on it.
    QCoro::Task<void> selectMicrophone(std::optional<InputDevice> device);
    QCoro::Task<void> confirmMicrophoneTest();
    QCoro::Task<void> confirmShortcutTest();
    QCoro::Task<void> confirmDoubleTapShortcutTest();
    QCoro::Task<void> confirmPractice();
    // A change of the selection field; counts as a dictated edit only after a dictation started.
    void updateSelectionText(QString text);

    void showShortcutHelp();
    void hideShortcutHelp();

    QCoro::Task<void> goBack();
    // From the microphone test on: stops every test, stores the flag (not awaited) and
    // lets the gate show the main screen.
    QCoro::Task<void> completeOnboarding();

    QCoro::Task<void> close() override;

    // The tester once the test first ran; null before.
    MicrophoneTestRepository *microphoneTester() const { return _microphoneTester.get(); }

private:
    void change(const OnboardingStateChange &change);
    // Open, and not destroyed while the caller was suspended.
    bool isOpen(const std::weak_ptr<bool> &alive) const { return !alive.expired() && !isClosed(); }
    // Still on the microphone test that the caller's operation belongs to.
    bool isTesting(const std::weak_ptr<bool> &alive, quint64 run) const;
    MicrophoneTestRepository &tester();

    void _startShortcutTest();
    void _startDoubleTapTest();
    QCoro::Task<void> _stopShortcutTest();
    QCoro::Task<void> _stopSelectionPractice();
    QCoro::Task<void> _loadMicrophones();
    QCoro::Task<void> _listen(std::optional<InputDevice> device);
    QCoro::Task<void> _stopMicrophoneTest();

    Parts _parts;
    StreamSubscription _levelsSubscription;
    StreamSubscription _pressedSubscription;
    StreamSubscription _doubleTapSubscription;
    StreamSubscription _practiceCommandsSubscription;
    bool _selectionDictationStarted = false;
    std::shared_ptr<MicrophoneTestRepository> _microphoneTester;
    // Moves on each time the microphone test starts or stops, so that a listing or a
    // start that resumes after the user left the step ends instead of capturing.
    quint64 _microphoneTestRun = 0;
    bool _closing = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

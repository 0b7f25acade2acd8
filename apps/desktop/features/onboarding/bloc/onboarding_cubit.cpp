#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"

#include "apps/desktop/features/microphone/microphone_selection_repository.h"
#include "apps/desktop/features/onboarding/repository/microphone_test_repository.h"
#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/localization/generated/translations.h"
#include "runtime/async/spawn.h"
#include "runtime/core/later_turn.h"

namespace qv {

namespace {

// Keeps the settings store until the write is done; nobody waits for it.
QCoro::Task<void> storeCompleted(std::shared_ptr<UserSettingsRepository> settings)
{
    UserSettingsUpdate update;
    update.desktopOnboardingCompleted = true;
    co_await settings->updateUserSettings(std::move(update));
}

} // namespace

OnboardingCubit::OnboardingCubit(Parts parts)
    : Cubit<OnboardingState>(OnboardingState{}, parts.observer), _parts(std::move(parts))
{
}

OnboardingCubit::~OnboardingCubit() = default;

void OnboardingCubit::change(const OnboardingStateChange &change)
{
    emit(state().copyWith(change));
}

bool OnboardingCubit::isTesting(const std::weak_ptr<bool> &alive, quint64 run) const
{
    return isOpen(alive) && run == _microphoneTestRun && state().step == OnboardingStep::microphoneTest
        && !state().completed;
}

MicrophoneTestRepository &OnboardingCubit::tester()
{
    if (!_microphoneTester) {
        _microphoneTester = _parts.microphoneTester();
    }
    return *_microphoneTester;
}

QCoro::Task<void> OnboardingCubit::initialize()
{
    const std::weak_ptr<bool> alive = _alive;
    // The gate shows its empty frame first, whatever the cache holds.
    const LaterTurn turn = laterTurn();
    co_await turn;
    if (!isOpen(alive)) {
        co_return;
    }
    const std::optional<UserSettings> &cached = _parts.settings->cachedSettings();
    const bool completed = cached && cached->desktopOnboardingCompleted.value_or(false);
    if (!isOpen(alive)) {
        co_return;
    }
    _parts.shortcuts->setDemoMode(!completed);
    change({.initialized = true, .completed = completed});
}

void OnboardingCubit::updateName(QString text)
{
    change({.name = std::move(text)});
}

void OnboardingCubit::updateEhrSystem(QString text)
{
    change({.ehrSystem = std::move(text)});
}

void OnboardingCubit::updateCompanyName(QString text)
{
    change({.companyName = std::move(text)});
}

void OnboardingCubit::updatePhoneNumber(QString text)
{
    change({.phoneNumber = std::move(text)});
}

void OnboardingCubit::updateCountry(QString code)
{
    change({.countryCode = std::move(code)});
}

void OnboardingCubit::updateCompanySize(CompanySize size)
{
    change({.companySize = size});
}

void OnboardingCubit::updatePracticeText(QString text)
{
    change({.practiceText = std::move(text)});
}

void OnboardingCubit::toggleGoal(OnboardingGoal goal)
{
    QList<OnboardingGoal> goals = state().goals;
    if (goals.contains(goal)) {
        goals.removeAll(goal);
    } else {
        goals.append(goal);
    }
    change({.goals = std::move(goals)});
}

void OnboardingCubit::confirmProfile()
{
    if (state().step != OnboardingStep::profile || !state().canContinueProfile()) {
        return;
    }
    change({.step = OnboardingStep::company});
}

void OnboardingCubit::confirmCompany()
{
    const OnboardingState &current = state();
    if (current.step != OnboardingStep::company || !current.companySize || !current.isPhoneNumberValid()) {
        return;
    }
    change({.step = OnboardingStep::goals});
}

QCoro::Task<void> OnboardingCubit::confirmGoals()
{
    if (state().step != OnboardingStep::goals || state().goals.isEmpty()) {
        co_return;
    }
    change({.step = OnboardingStep::microphoneTest});
    co_await _loadMicrophones();
}

QCoro::Task<void> OnboardingCubit::selectMicrophone(std::optional<InputDevice> device)
{
    _parts.microphones->select(device);
    co_await _listen(std::move(device));
}

QCoro::Task<void> OnboardingCubit::confirmMicrophoneTest()
{
    const std::weak_ptr<bool> alive = _alive;
    co_await _stopMicrophoneTest();
    if (!isOpen(alive)) {
        co_return;
    }
    change({.step = OnboardingStep::shortcutTest});
    _startShortcutTest();
}

QCoro::Task<void> OnboardingCubit::confirmShortcutTest()
{
    const std::weak_ptr<bool> alive = _alive;
    co_await _stopShortcutTest();
    if (!isOpen(alive)) {
        co_return;
    }
    change({.step = OnboardingStep::doubleTapShortcutTest, .shortcutHelpVisible = false});
    _startDoubleTapTest();
}

QCoro::Task<void> OnboardingCubit::confirmDoubleTapShortcutTest()
{
    const std::weak_ptr<bool> alive = _alive;
    co_await _stopShortcutTest();
    if (!isOpen(alive)) {
        co_return;
    }
    _parts.shortcuts->setDemoMode(false);
    change({.step = OnboardingStep::practice, .shortcutHelpVisible = false});
}

QCoro::Task<void> OnboardingCubit::confirmPractice()
{
    if (state().step != OnboardingStep::practice || state().practiceText.trimmed().isEmpty()) {
        co_return;
    }
    const QString selection =
        state().selectionText.isEmpty() ? _parts.texts().desktop().onboarding().selection().sampleText()
                                        : state().selectionText;
    change({.step = OnboardingStep::selection, .selectionText = selection});
    if (!_practiceCommandsSubscription.isActive()) {
        _practiceCommandsSubscription = _parts.shortcuts->commands().listen(
            [this](const DictationShortcutCommand &command) {
                if (command == DictationShortcutCommand::start) {
                    _selectionDictationStarted = true;
                } else if (command == DictationShortcutCommand::discard) {
                    _selectionDictationStarted = false;
                }
            },
            // The shortcut channel's failures are the dictation's to report.
            [](std::exception_ptr) {});
    }
    co_return;
}

void OnboardingCubit::updateSelectionText(QString text)
{
    const bool counted =
        _selectionDictationStarted && text != state().selectionText && !text.trimmed().isEmpty();
    if (counted) {
        _selectionDictationStarted = false;
    }
    change({.selectionText = std::move(text), .selectionEdited = state().selectionEdited || counted});
}

void OnboardingCubit::showShortcutHelp()
{
    change({.shortcutHelpVisible = true});
}

void OnboardingCubit::hideShortcutHelp()
{
    change({.shortcutHelpVisible = false});
}

QCoro::Task<void> OnboardingCubit::goBack()
{
    const std::weak_ptr<bool> alive = _alive;
    co_await _stopSelectionPractice();
    if (!isOpen(alive)) {
        co_return;
    }
    if (state().step == OnboardingStep::microphoneTest) {
        co_await _stopMicrophoneTest();
    } else if (state().step == OnboardingStep::shortcutTest || state().step == OnboardingStep::doubleTapShortcutTest) {
        co_await _stopShortcutTest();
    }
    if (!isOpen(alive)) {
        co_return;
    }
    const OnboardingStep current = state().step;
    OnboardingStep previous = current;
    switch (current) {
    case OnboardingStep::profile: previous = OnboardingStep::profile; break;
    case OnboardingStep::company: previous = OnboardingStep::profile; break;
    case OnboardingStep::goals: previous = OnboardingStep::goals; break;
    case OnboardingStep::microphoneTest: previous = OnboardingStep::goals; break;
    case OnboardingStep::shortcutTest: previous = OnboardingStep::microphoneTest; break;
    case OnboardingStep::doubleTapShortcutTest: previous = OnboardingStep::shortcutTest; break;
    case OnboardingStep::practice: previous = OnboardingStep::doubleTapShortcutTest; break;
    case OnboardingStep::selection: previous = OnboardingStep::practice; break;
    }
    if (current == OnboardingStep::practice) {
        _parts.shortcuts->setDemoMode(true);
    }
    change({.step = previous, .shortcutHelpVisible = false});
    if (previous == OnboardingStep::microphoneTest) {
        co_await _loadMicrophones();
    } else if (previous == OnboardingStep::shortcutTest) {
        _startShortcutTest();
    } else if (previous == OnboardingStep::doubleTapShortcutTest) {
        _startDoubleTapTest();
    }
}

QCoro::Task<void> OnboardingCubit::completeOnboarding()
{
    const OnboardingStep step = state().step;
    if (step == OnboardingStep::profile || step == OnboardingStep::company || step == OnboardingStep::goals) {
        co_return;
    }
    const std::weak_ptr<bool> alive = _alive;
    co_await _stopSelectionPractice();
    if (!isOpen(alive)) {
        co_return;
    }
    co_await _stopMicrophoneTest();
    if (!isOpen(alive)) {
        co_return;
    }
    co_await _stopShortcutTest();
    if (alive.expired()) {
        co_return;
    }
    // The user goes on at once; a failed write only means the onboarding shows again
    // next time.
    spawn(storeCompleted(_parts.settings), _parts.errors, QStringLiteral("OnboardingCubit"));
    if (isClosed()) {
        co_return;
    }
    _parts.shortcuts->setDemoMode(false);
    change({.completed = true, .shortcutHelpVisible = false});
}

QCoro::Task<void> OnboardingCubit::close()
{
    if (_closing) {
        co_return;
    }
    _closing = true;
    const std::weak_ptr<bool> alive = _alive;
    _levelsSubscription.cancel();
    _pressedSubscription.cancel();
    _doubleTapSubscription.cancel();
    co_await _stopSelectionPractice();
    if (alive.expired()) {
        co_return;
    }
    ++_microphoneTestRun;
    if (_microphoneTester) {
        const std::shared_ptr<MicrophoneTestRepository> tester = _microphoneTester;
        co_await tester->dispose();
        if (alive.expired()) {
            co_return;
        }
    }
    _parts.shortcuts->setDemoMode(false);
    co_await Cubit<OnboardingState>::close();
}

void OnboardingCubit::_startShortcutTest()
{
    if (_pressedSubscription.isActive()) {
        return;
    }
    _pressedSubscription = _parts.shortcuts->pressed().listen([this](const bool &pressed) {
        if (isClosed() || state().step != OnboardingStep::shortcutTest) {
            return;
        }
        change({.shortcutPressed = pressed, .shortcutRegistered = state().shortcutRegistered || pressed});
    });
}

void OnboardingCubit::_startDoubleTapTest()
{
    if (_doubleTapSubscription.isActive()) {
        return;
    }
    _doubleTapSubscription = _parts.shortcuts->demoCommands().listen(
        [this](const DictationShortcutCommand &command) {
            if (isClosed() || state().step != OnboardingStep::doubleTapShortcutTest
                || command != DictationShortcutCommand::lock) {
                return;
            }
            change({.doubleTapRegistered = true});
        },
        [](std::exception_ptr) {});
}

QCoro::Task<void> OnboardingCubit::_stopShortcutTest()
{
    _pressedSubscription.cancel();
    _doubleTapSubscription.cancel();
    if (!isClosed() && state().shortcutPressed) {
        change({.shortcutPressed = false});
    }
    co_return;
}

QCoro::Task<void> OnboardingCubit::_stopSelectionPractice()
{
    _practiceCommandsSubscription.cancel();
    _selectionDictationStarted = false;
    co_return;
}

QCoro::Task<void> OnboardingCubit::_loadMicrophones()
{
    const std::weak_ptr<bool> alive = _alive;
    const quint64 run = ++_microphoneTestRun;
    const std::shared_ptr<MicrophoneSelectionRepository> microphones = _parts.microphones;
    change({.microphoneTestBusy = true, .clearMicrophoneTestError = true});
    try {
        co_await microphones->refresh();
        if (!isTesting(alive, run)) {
            co_return;
        }
        const QList<InputDevice> devices = microphones->devices();
        if (devices.isEmpty()) {
            change({.microphones = QList<InputDevice>(),
                    .selectedMicrophone = std::optional<InputDevice>(),
                    .microphoneTestBusy = false,
                    .microphoneTestError = _parts.texts().desktop().onboarding().errors().noMicrophone()});
            co_return;
        }
        const std::optional<InputDevice> selected = microphones->selected();
        change({.microphones = devices, .selectedMicrophone = selected});
        co_await _listen(selected);
    } catch (...) {
        if (!isOpen(alive)) {
            co_return;
        }
        addError(std::current_exception());
        change({.microphoneTestBusy = false,
                .microphoneHeard = false,
                .microphoneTestError = _parts.texts().desktop().onboarding().errors().microphoneUnavailable()});
    }
}

QCoro::Task<void> OnboardingCubit::_listen(std::optional<InputDevice> device)
{
    const std::weak_ptr<bool> alive = _alive;
    const quint64 run = ++_microphoneTestRun;
    change({.selectedMicrophone = device,
            .microphoneTestBusy = true,
            .microphoneHeard = false,
            .microphoneLevels = QList<double>(),
            .clearMicrophoneTestError = true});
    tester();
    const std::shared_ptr<MicrophoneTestRepository> testerHandle = _microphoneTester;
    if (!_levelsSubscription.isActive()) {
        _levelsSubscription = testerHandle->levels().listen(
            [this](const double &level) {
                if (isClosed()) {
                    return;
                }
                QList<double> levels = state().microphoneLevels;
                levels.append(level);
                while (levels.size() > OnboardingState::kMicrophoneLevelCount) {
                    levels.removeFirst();
                }
                const bool heard = state().microphoneHeard || level >= OnboardingState::kHeardLevel;
                change({.microphoneHeard = heard, .microphoneLevels = std::move(levels)});
            },
            [this](std::exception_ptr error) {
                if (isClosed()) {
                    return;
                }
                addError(error);
                change({.microphoneHeard = false,
                        .microphoneTestError = _parts.texts().desktop().onboarding().errors().microphoneStopped()});
            });
    }
    std::exception_ptr failure;
    try {
        co_await testerHandle->listen(device);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isOpen(alive)) {
        // Closing disposes the tester, which ends whatever this start opened.
        co_return;
    }
    if (state().step != OnboardingStep::microphoneTest || state().completed) {
        // Left the step while the capture was starting: it must not keep the microphone.
        co_await testerHandle->stop();
        co_return;
    }
    if (run != _microphoneTestRun) {
        // A newer start (another device, or the step entered again) owns the tester now.
        co_return;
    }
    if (failure) {
        addError(failure);
        change({.microphoneTestBusy = false,
                .microphoneHeard = false,
                .microphoneTestError = _parts.texts().desktop().onboarding().errors().microphoneListen()});
        co_return;
    }
    change({.microphoneTestBusy = false});
}

QCoro::Task<void> OnboardingCubit::_stopMicrophoneTest()
{
    const std::weak_ptr<bool> alive = _alive;
    ++_microphoneTestRun;
    _levelsSubscription.cancel();
    if (_microphoneTester) {
        const std::shared_ptr<MicrophoneTestRepository> testerHandle = _microphoneTester;
        co_await testerHandle->stop();
        if (!isOpen(alive)) {
            co_return;
        }
    }
    if (!isClosed()) {
        change({.microphoneHeard = false, .microphoneLevels = QList<double>()});
    }
}

} // namespace qv

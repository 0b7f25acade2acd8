// The question, shortcut and practice steps of the onboarding on screen, in a session
// whose push-to-talk key goes through the native host's real shortcut monitor on the
// simulated keyboard.

#include "apps/desktop/features/dictation/dictation_session_engine.h"
#include "apps/desktop/features/dictation/dictation_sound_repository.h"
#include "apps/desktop/features/dictation/dictation_use_case.h"
#include "apps/desktop/features/dictation_view/dictation_view.h"
#include "apps/desktop/features/onboarding/test/onboarding_fixture.h"
#include "apps/desktop/features/onboarding/view/onboarding_view.h"
#include "apps/desktop/features/onboarding/view/onboarding_view_context.h"
#include "apps/desktop/features/onboarding/view/onboarding_widgets.h"
#include "apps/desktop/features/onboarding/view/practice_steps.h"
#include "apps/desktop/features/onboarding/view/question_steps.h"
#include "apps/desktop/features/onboarding/view/shortcut_span.h"
#include "apps/desktop/features/onboarding/view/shortcut_test_steps.h"
#include "apps/desktop/features/settings/view/push_to_talk_settings_section.h"
#include "apps/desktop/features/settings/view/wayland_push_to_talk_parts.h"
#include "apps/desktop/native/dictation_shortcut_channel_adapter.h"
#include "apps/desktop/native/session_permission_checks.h"
#include "platform/push_to_talk/command_push_to_talk_source.h"
#include "apps/desktop/native/text_insertion_channel_adapter.h"
#include "packages/common/features/appversion/app_environment.h"
#include "packages/common/features/realtime_transcription/realtime_websocket_service.h"
#include "packages/common/services_api/realtime_token_api_service.h"
#include "packages/common/services_api/test/loopback_rest_caller.h"
#include "packages/common/services_api/transcript_correction_api_service.h"
#include "packages/common/widgets/custom_text_form_field.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/translation_provider.h"
#include "platform/accessibility/sim/sim_text_application.h"
#include "platform/diagnostics/sim/recorded_diagnostic_log.h"
#include "platform/keyboard/sim/sim_keyboard.h"
#include "platform/pasteboard/sim/sim_pasteboard.h"
#include "platform/permissions/sim/sim_permission_checks.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "testkit/accessibility.h"
#include "testkit/keyboard.h"
#include "tools/devcloud/speech_stand_in.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

// Rectangles in failures as positions and sizes.
inline void PrintTo(const QRect &rect, std::ostream *out)
{
    *out << rect.width() << "x" << rect.height() << "+" << rect.x() << "+" << rect.y();
}

namespace qv::test {
namespace {

using Step = OnboardingStep;
using platform::SimKey;

// The state holder, able to show the profile and company steps, which no transition
// of the flow leads to.
class SteppableCubit final : public OnboardingCubit {
public:
    using OnboardingCubit::OnboardingCubit;
    // Sends a copy of the current state in which only the step is replaced, so answers given
    // earlier in the test stay. No transition of the flow runs, so a test that jumps this way must
    // itself supply what the skipped steps would have collected, as the company test does with the
    // name.
    void showStep(Step step)
    {
        OnboardingStateChange change;
        change.step = step;
        emit(state().copyWith(change));
    }
};

// Writes a picture of the widget only when QV_SCREENSHOT_DIR is set, so an ordinary run leaves no
// files. The name "goals" becomes onboarding_goals.png in that folder. The folder has to exist
// already: Qt does not create it, and the result of the save is not checked.
void save(QWidget *view, const QString &name)
{
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!folder.isEmpty()) {
        view->grab().save(folder + QStringLiteral("/onboarding_") + name + QStringLiteral(".png"));
    }
}

// The onboarding screen of one session in an English window, with the native shortcut
// monitor on the simulated keyboard in place of the fixture's stand-in.
class OnboardingSteps : public OnboardingSession {
protected:
    OnboardingSteps()
    {
        // The permissions are granted before the monitor is built on them, so it finds both
        // already in place when it starts.
        permissions.accessibilityTrusted = true;
        permissions.listenAccess = platform::ListenEventAccess::Granted;
        monitor = std::make_unique<DictationShortcutChannelAdapter>(capture.host, keyboard, permissions, log);
        // Hand the combination to the monitor that just took over the channel.
        shortcuts.capturing().setValue(true);
        // The flag has to end as false: while a combination is being recorded the monitor holds
        // none, and no key press would reach the tests.
        shortcuts.capturing().setValue(false);
        pumpPending();

        // The parts are the fixture's own objects, so a test reads and changes the same
        // repositories, clock and locale as the state holder. The texts are looked up on each
        // call, which lets a language change during a test take effect, and each call for a
        // microphone tester makes a new one.
        OnboardingCubit::Parts parts{.shortcuts = shortcutRepository,
                                     .microphones = microphones,
                                     .settings = settings.repository,
                                     .microphoneTester = [this] {
                                         return std::make_shared<MicrophoneTestRepository>(platform);
                                     },
                                     .texts = [this]() -> const Translations & { return locale.t(); },
                                     .observer = &observer,
                                     .errors = reporter};
        // One object under two pointers: the base fixture's helpers work through `cubit`, while
        // `steppable` gives access to showStep.
        steppable = std::make_shared<SteppableCubit>(std::move(parts));
        cubit = steppable;
        // Initialization runs before the test body, so a test can toggle goals or change the
        // language even before it calls build().
        runTask(cubit->initialize());
    }

    ~OnboardingSteps() override
    {
        // Deleting the provider takes the scope and the view with it, as they are its children.
        // This comes first because the view holds a reference to the cubit and its context holds
        // plain pointers into the fixture, all of which still exist here. A test that never called
        // build() has a null provider, and deleting that does nothing.
        delete provider;
        pumpPending(20);
        // The monitor goes after the widgets and the events they left behind, and before the
        // simulated keyboard, permissions and log it was given.
        monitor.reset();
    }

    // Puts the widget tree together and shows it. Call it once per test: a second call would
    // overwrite the three pointers, and the destructor would delete the later tree only. Whatever
    // the first screen should already reflect, such as a language or a goal, is set before it. The
    // default height matters to the company test, which expects a menu of half the window.
    void build(QSize size = {1000, 700})
    {
        // The provider has no parent, so the fixture owns it and deletes it in the destructor. The
        // scope and the view hang below it.
        provider = new TranslationProvider(locale, nullptr);
        std::vector<ProviderScope::Entry> entries;
        // Each factory captures its own copy of the shared pointer, not the local variable, so it
        // can still be called after build() has returned. It hands out the fixture's instance,
        // which is how a test sees what the screen changed.
        const auto store = settings.repository;
        entries.push_back(provide<UserSettingsRepository>([store](ProviderScope &) { return store; }));
        const auto selection = microphones;
        entries.push_back(provide<MicrophoneSelectionRepository>([selection](ProviderScope &) { return selection; }));
        const auto keys = shortcutRepository;
        entries.push_back(provide<DictationShortcutRepository>([keys](ProviderScope &) { return keys; }));
        // The context is copied into the factory, but the pointers in it still lead to the
        // fixture's clock, shortcuts and observer. These have to outlive the view.
        const OnboardingViewContext context{&clock, &shortcuts, &observer, reporter};
        entries.push_back(
            provide<OnboardingViewContext>([context](ProviderScope &) { return std::make_shared<OnboardingViewContext>(context); }));
        scope = new ProviderScope(std::move(entries), provider);
        provider->layout()->addWidget(scope);
        // The view is built as a child of the scope before it becomes the scope's content, so it
        // can look up its repositories through its parents from the start.
        view = new OnboardingView(*cubit, scope);
        scope->setContent(view);
        provider->resize(size);
        provider->show();
        pumpPending();
    }

    // Searches the whole tree by object name and gives null when nothing matches, so callers check
    // the result or wait for it. It needs build() to have run.
    template <typename T = QWidget>
    T *find(const char *name) const
    {
        return provider->findChild<T *>(QString::fromLatin1(name));
    }

    // The screen of the step shown now, once the view shows `step`.
    template <typename T>
    T *screen(Step step)
    {
        // Waits for both the step and its widget, since the state can change before the view has
        // put up the new screen. Failures here are not fatal and a screen of the wrong type comes
        // back as null, so callers assert on the result before they use it. Ask again after each
        // change of step: an earlier pointer belongs to a screen that may be gone.
        EXPECT_TRUE(pumpUntil([&] { return view->shownStep() == step && view->onboardingLayout()->child(); }));
        pumpPending();
        auto *shown = qobject_cast<T *>(view->onboardingLayout()->child());
        EXPECT_NE(shown, nullptr) << toString(step).toStdString();
        return shown;
    }

    void click(QAbstractButton *button)
    {
        // A fatal assertion leaves only this helper and the test carries on, so later failures can
        // follow from this one.
        ASSERT_NE(button, nullptr);
        // QAbstractButton::click() does nothing on a disabled button. Without this check a locked
        // button would show up only later, as a step that did not change.
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << button->objectName().toStdString();
        button->click();
        pumpPending();
    }

    // The user types into `field`, which has the focus.
    static void type(QWidget *field, const QString &text)
    {
        // The text goes in at the cursor and replaces nothing. Typing "1" and then " 79 123 45 67
        // " leaves "1 79 123 45 67 " in the field, so a test that wants a fresh value clears the
        // field first.
        field->setFocus();
        QTest::keyClicks(field, text);
        pumpPending();
    }

    // The push-to-talk key (fn) on the simulated keyboard.
    void keyDown()
    {
        // The press takes the whole way from the simulated keyboard through the monitor and its
        // channel to the state holder, which needs the event loop to run. The simulated clock
        // stands still, so the test alone decides how long the key is held.
        keyboard.press(SimKey::fn());
        pumpPending(10);
    }
    void keyUp()
    {
        keyboard.release(SimKey::fn());
        pumpPending(10);
    }
    void keyTap()
    {
        // A press of 60 ms on the simulated clock. No time passes after the release, so the caller
        // sets the gap that decides whether the next tap pairs with this one.
        keyDown();
        clock.advance(std::chrono::milliseconds(60));
        keyUp();
    }

    // The keyboard, permissions and log are declared before the monitor that uses them, so they
    // are created before it and destroyed after it.
    platform::SimKeyboard keyboard;
    platform::SimPermissionChecks permissions;
    platform::RecordedDiagnosticLog log;
    std::unique_ptr<DictationShortcutChannelAdapter> monitor;
    std::shared_ptr<SteppableCubit> steppable;
    // These three point into one widget tree that is deleted through `provider`. They are null
    // until build() has run.
    TranslationProvider *provider = nullptr;
    ProviderScope *scope = nullptr;
    OnboardingView *view = nullptr;
};

// ---- goals, profile and company ----

TEST_F(OnboardingSteps, GoalsContinueOnceAGoalIsChosenAndLeadToTheMicrophoneTest)
{
    build();
    auto *goals = screen<GoalsView>(Step::goals);
    // screen() only records a failure, so the test has to stop here itself before it uses a null
    // pointer.
    ASSERT_NE(goals, nullptr);
    save(provider, QStringLiteral("goals"));
    EXPECT_EQ(goals->findChild<QPushButton *>(QStringLiteral("onboarding-skip")), nullptr);
    EXPECT_FALSE(goals->continueButton()->isEnabled());

    click(goals->goalButton(OnboardingGoal::takingNotes));
    EXPECT_TRUE(goals->goalButton(OnboardingGoal::takingNotes)->isChecked());
    EXPECT_TRUE(goals->continueButton()->isEnabled());
    // Goals are toggles and any number may be chosen. Taking the last one back has to lock
    // Continue again, not just leave it as the first choice made it.
    click(goals->goalButton(OnboardingGoal::takingNotes));
    EXPECT_FALSE(goals->goalButton(OnboardingGoal::takingNotes)->isChecked()) << "a second press deselects";
    EXPECT_FALSE(goals->continueButton()->isEnabled()) << "the last goal deselected";

    // Pressed in the opposite order to the one on screen, which shows that the state keeps the
    // goals in the order they were chosen.
    click(goals->goalButton(OnboardingGoal::translatingTexts));
    click(goals->goalButton(OnboardingGoal::writingEmails));
    EXPECT_EQ(state().goals, (QList<OnboardingGoal>{OnboardingGoal::translatingTexts, OnboardingGoal::writingEmails}));
    save(provider, QStringLiteral("goals_chosen"));
    click(goals->continueButton());
    EXPECT_EQ(state().step, Step::microphoneTest);
}

TEST_F(OnboardingSteps, TheProfileNeedsANameAndEnterInTheLastFieldContinues)
{
    build();
    steppable->showStep(Step::profile);
    auto *profile = screen<ProfileView>(Step::profile);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->findChild<QPushButton *>(QStringLiteral("onboarding-back")), nullptr);
    EXPECT_EQ(profile->findChild<QPushButton *>(QStringLiteral("onboarding-skip")), nullptr);
    auto *name = find<QLineEdit>("onboarding-name");
    auto *company = find<QLineEdit>("onboarding-company-name");
    auto *ehr = find<QLineEdit>("onboarding-ehr-system");
    ASSERT_TRUE(name && company && ehr);
    // The focus comes some time after the screen is up, so it is waited for and not read at once.
    EXPECT_TRUE(pumpUntil([&] { return name->hasFocus(); })) << "the name takes the focus";

    // The other two fields get proper values, which leaves the blank name as the only thing that
    // can hold Continue back.
    type(name, QStringLiteral("   "));
    type(company, QStringLiteral("Praxis Nord"));
    type(ehr, QStringLiteral("Medidata"));
    EXPECT_FALSE(profile->continueButton()->isEnabled()) << "a name of spaces";
    // Enter in the last field goes the same way as Continue, so it must respect the same
    // condition: with a blank name the step stays.
    QTest::keyClick(ehr, Qt::Key_Return);
    pumpPending();
    EXPECT_EQ(state().step, Step::profile);

    // Without clearing, the new name would be typed behind the three spaces and the state would
    // not hold exactly "Anna Muster".
    name->clear();
    type(name, QStringLiteral("Anna Muster"));
    EXPECT_TRUE(profile->continueButton()->isEnabled());
    save(provider, QStringLiteral("profile"));
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_TRUE(company->hasFocus()) << "Enter moves on to the next field";
    // QTest sends the key to the widget it is given, so the focus need not travel from the company
    // field to the last one first.
    QTest::keyClick(ehr, Qt::Key_Return);
    pumpPending();
    EXPECT_EQ(state().step, Step::company);
    EXPECT_EQ(state().name, QStringLiteral("Anna Muster"));
    EXPECT_EQ(state().companyName, QStringLiteral("Praxis Nord"));
    EXPECT_EQ(state().ehrSystem, QStringLiteral("Medidata"));
}

TEST_F(OnboardingSteps, TheCompanyStepNeedsASizeAndAValidNumberAndKeepsItsAnswers)
{
    build();
    steppable->showStep(Step::company);
    auto *company = screen<CompanyView>(Step::company);
    ASSERT_NE(company, nullptr);
    EXPECT_FALSE(company->continueButton()->isEnabled());
    // The error label exists while there is no error and is merely hidden, so the test looks it up
    // once and then checks its visibility.
    auto *error = company->phoneField()->findChild<QLabel *>(QStringLiteral("CustomTextFormFieldError"));
    ASSERT_NE(error, nullptr);

    click(company->sizeButton(CompanySize::twoToFour));
    EXPECT_TRUE(company->continueButton()->isEnabled()) << "country and phone may stay empty";
    // Unlike the goals, the sizes are a single choice that cannot be taken back. Once a size is
    // chosen the step cannot fall back to having none.
    click(company->sizeButton(CompanySize::twoToFour));
    EXPECT_EQ(state().companySize, CompanySize::twoToFour) << "pressing the chosen size keeps it";

    auto *phone = find<QLineEdit>("onboarding-phone-number");
    // One digit is below the minimum of seven, so the number the user may leave out now blocks
    // Continue. An optional field still has to be valid once it is filled.
    type(phone, QStringLiteral("1"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("Enter a valid phone number (7–15 digits)."));
    EXPECT_FALSE(company->continueButton()->isEnabled());
    // This is added to the "1" already there. The field then holds 1 + 2 + 3 + 2 + 2 = 10 digits,
    // inside the range of 7 to 15, and the spaces between and after them do not count against it.
    type(phone, QStringLiteral(" 79 123 45 67 "));
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(company->continueButton()->isEnabled());

    // The countries in the UI language, the chosen one kept across steps.
    auto *picker = find<CountryPicker>("onboarding-country");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->count(), 249);
    // No country is chosen beforehand. An index of -1 is what makes the combo box show its
    // placeholder.
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(picker->placeholderText(), QStringLiteral("Select a country"));
    // Entries are found by their country code, and only the visible text depends on the language.
    // The state keeps the code too, so a choice does not depend on the language it was made in.
    EXPECT_EQ(picker->itemText(picker->findData(QStringLiteral("DE"))), QStringLiteral("Germany"));
    const int austria = picker->findData(QStringLiteral("AT"));
    // Setting the index from code does not emit activated(), which Qt keeps for a choice made by
    // the user. The test therefore emits it by hand, as the state would otherwise not learn of the
    // country.
    picker->setCurrentIndex(austria);
    Q_EMIT picker->activated(austria);
    EXPECT_EQ(state().countryCode, QStringLiteral("AT"));
    // The window is 700 high, and half of that is 350, just under the limit. From a height of 720
    // on the limit of 360 would apply.
    EXPECT_EQ(picker->menuHeight(), 350) << "half the window, at most 360";
    save(provider, QStringLiteral("company"));

    click(company->findChild<QPushButton *>(QStringLiteral("onboarding-back")));
    EXPECT_EQ(state().step, Step::profile);
    // The test jumped straight to the company step, so no name was ever entered, and the profile
    // needs one before it can be confirmed.
    cubit->updateName(QStringLiteral("Anna"));
    cubit->confirmProfile();
    // Coming back builds on the state, not on the old widgets, so the screen is looked up again.
    // The country, the number and the size must all come from what the state kept.
    company = screen<CompanyView>(Step::company);
    ASSERT_NE(company, nullptr);
    EXPECT_EQ(find<CountryPicker>("onboarding-country")->currentText(), QStringLiteral("Austria"));
    // The number is kept exactly as typed, the trailing space included. Checking it does not
    // rewrite it.
    EXPECT_EQ(find<QLineEdit>("onboarding-phone-number")->text(), QStringLiteral("1 79 123 45 67 "));
    EXPECT_TRUE(company->sizeButton(CompanySize::twoToFour)->isChecked());
    click(company->continueButton());
    EXPECT_EQ(state().step, Step::goals);
}

// ---- shortcut and double-tap tests ----

TEST_F(OnboardingSteps, APressCountsOnlyOnTheShortcutStepAndContinueStaysAfterRelease)
{
    build();
    walkTo(Step::microphoneTest);
    // A complete press and release while the microphone test is still shown. If the state holder
    // listened on every step, the shortcut test would open as already passed.
    keyTap();
    runTask(cubit->confirmMicrophoneTest());
    auto *test = screen<ShortcutTestView>(Step::shortcutTest);
    ASSERT_NE(test, nullptr);
    EXPECT_FALSE(state().shortcutRegistered) << "a press before the step does not count";

    // What the step shows at one moment. The pill follows the key while Continue follows the
    // result, so the two can differ and are compared together.
    struct Look {
        bool active;
        QString text;
        bool canContinue;
    };
    // `test` is captured by reference. When the test returns to this step and assigns the new
    // screen to it, the same helper reads that one.
    auto look = [&] { return Look{test->pill()->isActive(), test->pill()->text(), test->continueButton()->isEnabled()}; };
    auto expect = [&](const Look &wanted, const char *when) {
        const Look shown = look();
        EXPECT_EQ(shown.active, wanted.active) << when;
        EXPECT_EQ(shown.text, wanted.text) << when;
        EXPECT_EQ(shown.canContinue, wanted.canContinue) << when;
    };
    EXPECT_EQ(test->description()->plainText(), QStringLiteral("Press and hold Fn."));
    ASSERT_NE(test->description()->card(), nullptr);
    EXPECT_EQ(test->description()->card()->text(), QStringLiteral("Fn"));
    expect({false, QStringLiteral("Hold Fn to test"), false}, "entered");
    save(provider, QStringLiteral("shortcut_waiting"));

    // While the key is held, the pill lights up and Continue unlocks at the same time. No minimum
    // length is needed: the clock does not move between this press and its release.
    keyDown();
    expect({true, QStringLiteral("Well done!"), true}, "held");
    save(provider, QStringLiteral("shortcut_held"));
    // The release puts the pill back to its waiting look but leaves Continue unlocked, because
    // being pressed and having been registered are separate parts of the state.
    keyUp();
    expect({false, QStringLiteral("Hold Fn to test"), true}, "released");
    EXPECT_FALSE(state().shortcutPressed);

    // Back to the microphone test and forward again: passed already.
    runTask(cubit->goBack());
    runTask(cubit->confirmMicrophoneTest());
    test = screen<ShortcutTestView>(Step::shortcutTest);
    ASSERT_NE(test, nullptr);
    expect({false, QStringLiteral("Hold Fn to test"), true}, "back again");

    click(test->continueButton());
    EXPECT_EQ(state().step, Step::doubleTapShortcutTest);
    keyDown();
    keyUp();
    EXPECT_FALSE(state().shortcutPressed) << "presses on the next step are not the shortcut test's";
    EXPECT_TRUE(observer.errors.isEmpty()) << observer.errors.join(u'\n').toStdString();
}

TEST_F(OnboardingSteps, OnlyADoubleTapCountsOnTheDoubleTapStep)
{
    build();
    walkTo(Step::shortcutTest);
    // Two taps of 60 ms with 100 ms between them, then a full second so that the next tap does not
    // pair with the second one. In all a call takes 60 + 100 + 60 + 1000 = 1220 ms of simulated
    // time.
    auto doubleTap = [&] {
        keyTap();
        clock.advance(std::chrono::milliseconds(100));
        keyTap();
        clock.advance(std::chrono::seconds(1));
        pumpPending();
    };
    doubleTap();
    EXPECT_FALSE(state().doubleTapRegistered) << "a double tap on the shortcut step";
    // Again, which ends the hands-free lock it started.
    doubleTap();

    // By now the lock is off again and a second has passed since the last tap, so nothing from the
    // earlier step can complete a double tap on this one.
    runTask(cubit->confirmShortcutTest());
    auto *test = screen<ShortcutTestView>(Step::doubleTapShortcutTest);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->description()->plainText(), QStringLiteral("Double tap Fn to start hands-free dictation."));
    EXPECT_EQ(test->pill()->text(), QStringLiteral("Double-tap Fn to test"));
    save(provider, QStringLiteral("double_tap_waiting"));

    // A hold, then a single tap.
    keyDown();
    EXPECT_FALSE(test->pill()->isActive()) << "no held look on this step";
    // A second is too long for a tap, so the hold cannot be the first half of a double tap. The
    // second after the release keeps it apart from the single tap that follows, and another second
    // lets that tap run out by itself.
    clock.advance(std::chrono::seconds(1));
    keyUp();
    clock.advance(std::chrono::seconds(1));
    keyTap();
    clock.advance(std::chrono::seconds(1));
    pumpPending();
    EXPECT_FALSE(test->pill()->isActive());
    EXPECT_FALSE(test->continueButton()->isEnabled());

    // A tap and a press again within the binding's limits locks.
    keyTap();
    clock.advance(std::chrono::milliseconds(100));
    keyDown();
    // The second press is enough: the result is waited for while the key is still down. Releasing
    // first would hide a lock that came only with the release.
    ASSERT_TRUE(pumpUntil([&] { return state().doubleTapRegistered; }));
    keyUp();
    // On this step the pill shows the result and not the key, so it stays lit after the release,
    // where the shortcut test's pill goes back to waiting.
    EXPECT_TRUE(test->pill()->isActive());
    EXPECT_EQ(test->pill()->text(), QStringLiteral("Well done!"));
    EXPECT_TRUE(test->continueButton()->isEnabled());
    save(provider, QStringLiteral("double_tap_done"));

    // A second double tap unlocks; the step stays passed.
    clock.advance(std::chrono::seconds(1));
    doubleTap();
    EXPECT_TRUE(test->pill()->isActive());
    EXPECT_TRUE(test->continueButton()->isEnabled());
    // Demo mode is what lets the tests use the real key without starting a dictation. It has to
    // last through both shortcut steps and end on the way to the practice step, where the key is
    // meant to dictate.
    EXPECT_TRUE(shortcutRepository->demoMode()) << "nothing dictated";

    click(test->continueButton());
    EXPECT_EQ(state().step, Step::practice);
    EXPECT_FALSE(shortcutRepository->demoMode());
}

TEST_F(OnboardingSteps, TheBackdropKeepsTheHelpOpenAndWhileItRecordsNoPressReachesTheTest)
{
    build();
    walkTo(Step::shortcutTest);
    auto *test = screen<ShortcutTestView>(Step::shortcutTest);
    ASSERT_NE(test, nullptr);
    click(test->changeShortcutButton());
    ASSERT_TRUE(pumpUntil([&] { return view->helpOverlay() != nullptr; }));
    // The view hands out the overlay as a general widget. The cast also checks that it is the
    // shortcut help and nothing else that was opened.
    auto *help = qobject_cast<ShortcutHelpDialog *>(view->helpOverlay());
    ASSERT_NE(help, nullptr);
    // The overlay has to cover the whole view, or clicks beside the panel would reach the step
    // underneath.
    EXPECT_EQ(help->geometry(), view->rect()) << "over the whole onboarding screen";
    EXPECT_LE(help->panel()->width(), ShortcutHelpDialog::kMaximumPanelWidth);
    EXPECT_EQ(help->closeButton()->toolTip(), QStringLiteral("Close shortcut settings"));
    save(provider, QStringLiteral("shortcut_help"));

    // The backdrop takes clicks and the overlay stays.
    QTest::mouseClick(help, Qt::LeftButton, {}, QPoint(4, 4));
    pumpPending();
    EXPECT_TRUE(state().shortcutHelpVisible);
    EXPECT_EQ(view->helpOverlay(), help);

    // While the section records, the monitor has no combination: the key reaches nothing.
    ShortcutEditor *editor = help->section()->editor();
    click(editor->button());
    ASSERT_TRUE(editor->isCapturing());
    // The recording flag has to reach the monitor through the channel before the key goes down.
    // Without this pause the press could still meet the old combination and count.
    pumpPending(10);
    keyDown();
    keyUp();
    EXPECT_FALSE(state().shortcutRegistered);
    EXPECT_FALSE(test->continueButton()->isEnabled());

    // A new combination is in force at once: the chip and the pill name it.
    QTest::keyPress(editor, Qt::Key_Control, Qt::ControlModifier);
    // These events go straight to the editor as Qt key events and do not touch the simulated
    // keyboard. The combination consists of modifiers only, and the recording is expected to be
    // over once both keys are up.
    QTest::keyPress(editor, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyRelease(editor, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyRelease(editor, Qt::Key_Control, Qt::NoModifier);
    pumpPending(10);
    ASSERT_FALSE(editor->isCapturing());
    EXPECT_EQ(test->description()->card()->text(), QStringLiteral("Ctrl+Shift"));
    EXPECT_EQ(test->pill()->text(), QStringLiteral("Hold Ctrl+Shift to test"));

    // Now the same keys go through the simulated keyboard, so this press counts only if the
    // monitor has taken over the new combination. The help is still open at this point, which
    // shows that only the recording holds presses back and not the overlay.
    keyboard.press(SimKey::control());
    keyboard.press(SimKey::shift());
    pumpPending(10);
    EXPECT_TRUE(state().shortcutRegistered) << "the new combination reaches the test";
    keyboard.release(SimKey::shift());
    keyboard.release(SimKey::control());
    pumpPending(10);
    EXPECT_TRUE(state().shortcutHelpVisible);

    click(help->closeButton());
    ASSERT_TRUE(pumpUntil([&] { return view->helpOverlay() == nullptr; }));
    EXPECT_FALSE(state().shortcutHelpVisible);
    EXPECT_TRUE(state().shortcutRegistered) << "a changed combination keeps the result";
}


// ---- the keyboard ----

// Every step from the keyboard: it begins at its first control below Back and Skip, Tab
// goes round its controls in reading order (Shift+Tab the same way back), reaching each
// one it shows, and the focus ring stands out around every stop.
TEST_F(OnboardingSteps, EachStepInReadingOrderFromTheKeyboard)
{
    // From the control each step begins at; Back and Skip come round after the step's last
    // control, and a Continue that waits for an answer or a test takes no stop.
    struct Case {
        Step step;
        Names order;
    };
    // Each list names the stops as the tab walk meets them. The profile has neither Back nor Skip,
    // the company and goals steps have Back only, and the later steps have both. Continue appears
    // in none of them because no case answers its step.
    const std::vector<Case> cases = {
        {Step::profile, {"onboarding-name", "onboarding-company-name", "onboarding-ehr-system"}},
        {Step::company,
         {"onboarding-company-size-justMyself", "onboarding-company-size-twoToFour", "onboarding-company-size-fiveToNine",
          "onboarding-company-size-tenToTwentyFour", "onboarding-company-size-twentyFiveToFortyNine",
          "onboarding-company-size-fiftyToNinetyNine", "onboarding-company-size-moreThanHundred", "onboarding-country",
          "onboarding-phone-number", "onboarding-back"}},
        {Step::goals,
         {"onboarding-goal-writingEmails", "onboarding-goal-dictatingDocuments", "onboarding-goal-sendingMessages",
          "onboarding-goal-translatingTexts", "onboarding-goal-takingNotes", "onboarding-goal-editingDocuments",
          "onboarding-goal-somethingElse", "onboarding-back"}},
        {Step::microphoneTest, {"microphone-selector/QComboBox", "onboarding-back", "onboarding-skip"}},
        {Step::shortcutTest, {"onboarding-change-shortcut", "onboarding-back", "onboarding-skip"}},
        {Step::doubleTapShortcutTest, {"onboarding-change-shortcut", "onboarding-back", "onboarding-skip"}},
        {Step::practice, {"practice-text", "onboarding-back", "onboarding-skip"}},
        {Step::selection, {"selection-practice-text", "onboarding-back", "onboarding-skip"}},
    };
    build();
    // Qt reports a focus widget only while one of the application's windows is active, so the
    // walks depend on this.
    ASSERT_TRUE(activate(provider->window()));
    for (const Case &c : cases) {
        SCOPED_TRACE(toString(c.step).toStdString());
        steppable->showStep(c.step);
        ASSERT_TRUE(pumpUntil([&] { return view->shownStep() == c.step && view->onboardingLayout()->child(); }));
        QWidget *step = view->onboardingLayout()->child();
        // The step takes the focus by itself a little after it is shown. A walk begun earlier
        // would start from another place, and the order found would be shifted.
        ASSERT_TRUE(pumpUntil([&] { return step->isAncestorOf(QApplication::focusWidget()); }));
        const TabWalk tabs = walkTabs(step);
        // The order and the problems are compared separately, so a failure tells a wrong sequence
        // apart from a stop that breaks one of the walk's other rules.
        EXPECT_EQ(tabs.order, c.order);
        EXPECT_EQ(tabs.problems, Names());
    }
    // An answered step's Continue takes its stop after the answers, and Enter on it goes on.
    steppable->showStep(Step::goals);
    ASSERT_TRUE(pumpUntil([&] { return focusName() == QStringLiteral("onboarding-goal-writingEmails"); }));
    // Space presses the goal that has the focus. The test waits for the state because Continue
    // becomes a stop only once a goal has been counted.
    press(Qt::Key_Space);
    ASSERT_TRUE(pumpUntil([&] { return state().goals.size() == 1; }));
    // From the first goal the way back leads round the end of the circle: the first Shift+Tab
    // reaches Back, the second reaches Continue, which stands between the last goal and Back.
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focusName(), QStringLiteral("onboarding-continue"));
    press(Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return view->shownStep() == Step::microphoneTest; }));
    // Its picker comes once the devices are listed, and the keyboard starts there then.
    EXPECT_TRUE(pumpUntil([] { return focusName() == QStringLiteral("microphone-selector/QComboBox"); }))
        << focusName().toStdString();
}

// The shortcut help from the keyboard: Enter on "Change shortcut" opens it at its own
// "Change", Tab stays inside it, Escape while recording only cancels the recording, and
// Escape closes it, the keyboard back on the button that opened it.
TEST_F(OnboardingSteps, TheShortcutHelpFromTheKeyboard)
{
    build();
    ASSERT_TRUE(activate(provider->window()));
    walkTo(Step::shortcutTest);
    auto *test = screen<ShortcutTestView>(Step::shortcutTest);
    ASSERT_NE(test, nullptr);
    // The focus is given as if by Tab, so the button is in the state a keyboard user would leave
    // it in, and it is the button the help must return to at the end.
    test->changeShortcutButton()->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return view->helpOverlay() != nullptr; }));
    auto *help = qobject_cast<ShortcutHelpDialog *>(view->helpOverlay());
    // The help moves the focus into itself after it opens. Waiting for that keeps the walk from
    // starting on the step behind it.
    ASSERT_TRUE(pumpUntil([] { return focusName() == QStringLiteral("ShortcutChangeButton"); }));
    const TabWalk tabs = walkTabs(help);
    // Two stops and then round again: neither the step's own controls nor its Back and Skip may
    // turn up while the help is open.
    EXPECT_EQ(tabs.order, (Names{"ShortcutChangeButton", "shortcut-help-close"}));
    EXPECT_EQ(tabs.problems, Names());
    const std::vector<QWidget *> &round = tabs.round;

    ShortcutEditor *editor = help->section()->editor();
    // The walk may have left the focus on either stop, so it is put back on the first one, which
    // the order above shows to be the change button.
    round.front()->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    ASSERT_TRUE(editor->isCapturing());
    // While recording, the editor takes Escape for itself. The same key pressed again after that
    // reaches the help and closes it, so the order of the two presses matters.
    press(Qt::Key_Escape);
    EXPECT_FALSE(editor->isCapturing());
    EXPECT_TRUE(state().shortcutHelpVisible) << "Escape ended the recording only";
    EXPECT_EQ(focusName(), QStringLiteral("ShortcutChangeButton")) << "the keyboard is back on the button";

    press(Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return view->helpOverlay() == nullptr; }));
    EXPECT_FALSE(state().shortcutHelpVisible);
    EXPECT_EQ(focusName(), QStringLiteral("onboarding-change-shortcut"));
}

// ---- practice dictation and selection practice ----

// Every step, and the shortcut help over its step, as a screen reader meets them in every
// language: each control named, none pressable as a filler or label, the step's fields
// named by their labels.
TEST_F(OnboardingSteps, EachStepAndTheShortcutHelpInEveryLanguageNameTheirControls)
{
    const Step steps[] = {Step::profile,      Step::company,   Step::goals,    Step::microphoneTest, Step::shortcutTest,
                          Step::doubleTapShortcutTest, Step::practice, Step::selection};
    // One window serves all languages. The texts therefore have to change in place, and a control
    // that kept its name from the language before would be found.
    build();
    ASSERT_TRUE(activate(provider->window()));
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        runTask(locale.setLocale(language));
        for (const Step step : steps) {
            SCOPED_TRACE(toString(step).toStdString());
            steppable->showStep(step);
            ASSERT_TRUE(pumpUntil([&] { return view->shownStep() == step && view->onboardingLayout()->child(); }));
            pumpPending();
            // The whole window is searched and not just the step, so the controls around it count
            // as well. An empty list means no faults.
            EXPECT_EQ(accessibilityFaults(provider->window()), Names());
        }
        // Opened through the state holder, over the last step of the loop, as not every step has a
        // button for it. The check then covers the help together with what lies behind it.
        cubit->showShortcutHelp();
        ASSERT_TRUE(pumpUntil([&] { return view->helpOverlay() != nullptr; }));
        pumpPending();
        EXPECT_EQ(accessibilityFaults(provider->window()), Names()) << "the shortcut help";
        // The spoken text is the accessible name followed by the role, so the icon button has to
        // carry its translated tooltip as its name.
        EXPECT_EQ(readingOf(view->helpOverlay()->findChild<QWidget *>(QStringLiteral("shortcut-help-close"))),
                  locale.t().desktop().onboarding().shortcut().dialog().closeTooltip() + QStringLiteral(", push button"));
        // The help is closed before the language changes, so the next round starts on a bare step
        // and has to open a new overlay.
        cubit->hideShortcutHelp();
        ASSERT_TRUE(pumpUntil([&] { return view->helpOverlay() == nullptr; }));
    }
    // The language is still the last one of the loop. The expected label comes from the same
    // locale, so the check holds whichever that is.
    steppable->showStep(Step::profile);
    ASSERT_TRUE(pumpUntil([&] { return find("onboarding-name") != nullptr; }));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(find("onboarding-name"))->text(QAccessible::Name),
              locale.t().desktop().onboarding().profile().name());
}

// Lets the sound service run through its whole life without an audio device: each call finishes at
// once, and playing does nothing.
class SilentPlayer final : public SoundPlayer {
public:
    QCoro::Task<void> initialize() override { co_return; }
    // Whatever asset is asked for, the same source comes back. That is enough here because nothing
    // tells the sounds apart.
    QCoro::Task<SoundSource> loadAsset(QString) override { co_return SoundSource{1}; }
    void play(SoundSource) override {}
    QCoro::Task<void> disposeSource(SoundSource) override { co_return; }
    QCoro::Task<void> deinitialize() override { co_return; }
};

// Stands in for the indicator window. It reports that it was shown, keeps the last snapshot
// published to it and sends no actions or locations of its own, so the tests use it to read the
// state of the dictation.
class QuietIndicator final : public DictationIndicatorControl {
public:
    void setLocation(std::optional<QString>) override {}
    void listenForActions() override {}
    QCoro::Task<bool> show() override { co_return true; }
    // Keeps only the newest snapshot. A status that came and went between two looks is not seen,
    // so tests wait for one that lasts.
    QCoro::Task<void> publish(DictationSnapshot snapshot) override
    {
        last = snapshot;
        co_return;
    }
    Stream<DictationIndicatorAction> actions() const override { return _actions.stream(); }
    Stream<QString> locationChanges() const override { return _locations.stream(); }
    DictationSnapshot last;

private:
    // The streams exist so that the use case can listen to them. Nothing is ever added to either.
    StreamController<DictationIndicatorAction> _actions =
        StreamController<DictationIndicatorAction>::broadcast(Delivery::Sync);
    StreamController<QString> _locations = StreamController<QString>::broadcast(Delivery::Sync);
};

// The session's dictation orchestrator on devcloud's speech and correction stand-ins,
// inserting through the native host's text insertion into this application's own field.
class PracticeDictation : public OnboardingSteps {
protected:
    PracticeDictation()
    {
        // Port 0 lets the system pick a free one, so test runs side by side do not collide. The
        // server has to listen before the first request, because its address is known only from
        // then on.
        EXPECT_TRUE(speechServer.listen(0));
        // Text is inserted into the application in front, so this application is put there.
        // Otherwise the dictated words would have no field of ours to land in.
        workspace.bringToFront(workspace.currentApplication());
        // The address is asked for at each call and not stored. The token and correction services
        // share this caller, so both talk to the same local server.
        auto caller = std::make_shared<LoopbackRestCaller>([this] { return speechServer.url(devcloud::deploymentRestBasePath()); });
        RealtimeTranscriptionRepository::Dependencies engine;
        engine.transport = std::make_unique<RealtimeWebSocketService>(
            std::make_shared<RealtimeTokenApiService>(caller, sharedClock), sharedClock, reporter);
        // The engine records from its own simulated audio system, so audio delivered by a test
        // cannot end up in a recorder of the microphone test.
        engine.recordPlatform = speaking.platform;
        engine.correction = std::make_shared<TranscriptCorrectionApiService>(caller, environment, sharedClock);
        engine.clock = sharedClock;
        engine.errors = reporter;
        engine.analytics = analytics;
        DictationUseCase::Parts parts;
        parts.microphones = microphones;
        parts.settings = settings.repository;
        // The same shortcut repository as the onboarding's. This is how leaving demo mode in the
        // flow allows the key to start a dictation here.
        parts.shortcuts = shortcutRepository;
        parts.sounds = std::make_shared<DictationSoundRepository>(
            std::make_shared<DictationSoundService>(std::make_shared<SilentPlayer>(), reporter));
        parts.engine = std::make_unique<RealtimeDictationEngine>(std::move(engine));
        auto indicatorOwned = std::make_unique<QuietIndicator>();
        // The pointer is taken before ownership moves into the use case. It is valid only as long
        // as the use case lives.
        indicator = indicatorOwned.get();
        parts.indicator = std::move(indicatorOwned);
        // The use case speaks on the application's end of the channel and the insertion adapter in
        // build() listens on the host's end, so inserted text crosses the same boundary as the key
        // presses.
        parts.messenger = &capture.app;
        parts.clock = &clock;
        parts.errors = reporter;
        parts.analytics = analytics;
        useCase = DictationUseCase::create(std::move(parts));
        useCase->initialize();
        // The texts are collected only for the failure message in dictate(). What counts is what
        // arrives in the field.
        _texts = useCase->texts().listen([this](const QString &text) { texts << text; });
    }

    ~PracticeDictation() override
    {
        // The insertion adapter was given the provider, which the base destructor deletes later,
        // so it has to go first. The use case is then disposed of while the server, the clock and
        // the channel it uses still exist.
        insertion.reset();
        runTask(useCase->dispose());
        pumpPending(20);
        // Moves the clock one second past the correction's time limit, so that whatever still
        // waits on that limit ends now and not after the members are gone.
        clock.advance(TranscriptCorrectionApiService::kTimeLimit + std::chrono::seconds(1));
        pumpPending(20);
    }

    void build()
    {
        // This build() hides the one of the base class, so tests on this fixture get the insertion
        // as well. The base part runs first because the adapter needs the provider it creates.
        OnboardingSteps::build();
        insertion = std::make_unique<TextInsertionChannelAdapter>(
            capture.host, TextInsertionFacilities{workspace, accessibility, pasteboard, primarySelection, keyboard, clock, log}, provider);
    }

    // Lets time pass in small steps until `condition` holds: the engine waits on timers
    // (token, drain, finalize) as well as on the network.
    bool passTimeUntil(const std::function<bool()> &condition)
    {
        // At most 100 steps of 50 ms, so up to 5 seconds of simulated time. A condition that
        // already holds returns without moving the clock. It is called many times, once more for
        // the result, so it must not change anything.
        for (int step = 0; step < 100 && !condition(); ++step) {
            // Real time is given to the network first and simulated time to the timers second.
            // Moving the clock in one leap could fire a timeout before an answer already on its
            // way has been read.
            pumpUntil(condition, std::chrono::milliseconds(50));
            clock.advance(std::chrono::milliseconds(50));
        }
        return condition();
    }

    // Holds the key, speaks, releases, and lets the engine drain, finalize and correct
    // until `done` holds.
    void dictate(const std::function<bool()> &done)
    {
        // A fatal failure in here ends only this helper, so the checks after the call still run
        // and fail in turn. The practice or selection step must be on screen, as the key does not
        // dictate before that.
        keyDown();
        ASSERT_TRUE(pumpUntil([&] { return indicator->last.status == DictationStatus::recording; }))
            << reporter->reports.join(u'\n').toStdString();
        // Clearly longer than the 60 ms of keyTap(), so the press counts as a hold and its
        // dictation is kept.
        clock.advance(std::chrono::milliseconds(300));
        ASSERT_TRUE(speaking.deliver(pcmAt(0.2, 3840)));
        // The first audio is delivered without waiting for a connection and the second once the
        // server sees one open. The dictation thus covers both speech from before the connection
        // and speech during it.
        ASSERT_TRUE(passTimeUntil([&] { return standIns.speech.openConnections() > 0; }));
        ASSERT_TRUE(speaking.deliver(pcmAt(0.2, 3840)));
        pumpPending(20);
        // Releasing the key ends the recording, but the text comes only after the engine's last
        // steps, so the clock has to keep moving until `done` holds.
        keyUp();
        ASSERT_TRUE(passTimeUntil(done)) << reporter->reports.join(u'\n').toStdString() << " texts "
                                         << texts.join(u'|').toStdString() << " connections " << describeConnections();
    }

    std::string describeConnections() const
    {
        QStringList out;
        for (const auto &c : standIns.speech.connections()) {
            out << QStringLiteral("configured=%1 refusal=%2 bytes=%3 frames=%4 finalizes=%5 open=%6 unexpected=%7")
                       .arg(c->configured)
                       .arg(c->refusal)
                       .arg(c->audioBytes)
                       .arg(c->audioFrames)
                       .arg(c->finalizes)
                       .arg(c->open)
                       .arg(c->unexpectedMessages.join(u','));
        }
        return out.join(u'\n').toStdString();
    }

    // The dictation records on an audio system of its own, apart from the microphone
    // test's recorders.
    SimulatedCapture speaking{clock};
    // The package details are fixed values, so the requests do not depend on how the test was
    // built or installed.
    AppEnvironmentResolver environment{[]() -> QCoro::Task<PackageInfo> { co_return PackageInfo{"1.4.0", "52"}; }, {}};
    platform::SimWorkspace workspace{{4242, QStringLiteral("quorvane")}};
    platform::SimAccessibility accessibility;
    platform::SimPasteboard pasteboard;
    platform::SimPasteboard primarySelection;
    devcloud::DevCloudServer speechServer{clock};
    devcloud::DictationStandIns standIns{speechServer};
    // Not owned: the object belongs to the use case.
    QuietIndicator *indicator = nullptr;
    std::shared_ptr<DictationUseCase> useCase;
    std::unique_ptr<TextInsertionChannelAdapter> insertion;
    QStringList texts;
    // Declared last and so destroyed first. Its listener writes to `texts`, which still exists at
    // that moment.
    StreamSubscription _texts;
};

TEST_F(PracticeDictation, ADictationLandsInThePracticeFieldAndUnlocksContinue)
{
    // No correction is queued in this test, and the transcript is expected in the field word for
    // word.
    standIns.speech.setFixedTranscript(QStringLiteral("Patient ist beschwerdefrei"));
    build();
    walkTo(Step::practice);
    auto *practice = screen<PracticeStepView>(Step::practice);
    ASSERT_NE(practice, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return practice->field()->hasFocus(); })) << "the field takes the focus";
    EXPECT_EQ(practice->badge(), nullptr);
    // Visibility is checked and not just the enabled state, because this step keeps the room for
    // Continue empty until there is text.
    EXPECT_FALSE(practice->continueButton()->isVisible()) << "hidden, not merely disabled";
    auto *hint = practice->field()->findChild<RichShortcutText *>();
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->plainText(), QStringLiteral("Press and hold Fn , speak a few words, then release the shortcut."));
    save(provider, QStringLiteral("practice_empty"));

    // White space alone is no text.
    type(practice->field(), QStringLiteral("  "));
    EXPECT_EQ(practice->badge(), nullptr);
    EXPECT_FALSE(practice->continueButton()->isVisible());
    // The spaces have to go before the dictation. The condition passed to dictate() is that the
    // field is not empty, and two leftover spaces would satisfy it at once.
    practice->field()->clear();

    dictate([&] { return !practice->field()->toPlainText().isEmpty(); });
    EXPECT_EQ(practice->field()->toPlainText(), QStringLiteral("Patient ist beschwerdefrei"));
    // The state has to follow the inserted text just as it follows typing, since the badge and
    // Continue depend on it.
    EXPECT_EQ(state().practiceText, QStringLiteral("Patient ist beschwerdefrei"));
    EXPECT_NE(practice->badge(), nullptr);
    EXPECT_TRUE(practice->continueButton()->isVisible() && practice->continueButton()->isEnabled());
    EXPECT_FALSE(hint->isVisible());
    save(provider, QStringLiteral("practice_done"));

    click(practice->continueButton());
    EXPECT_EQ(state().step, Step::selection);
    EXPECT_TRUE(reporter->reports.isEmpty()) << reporter->reports.join(u'\n').toStdString();
}

TEST_F(PracticeDictation, InSelectionPracticeOnlyADictatedEditCountsAndContinueCompletes)
{
    build();
    walkTo(Step::selection);
    auto *selection = screen<PracticeStepView>(Step::selection);
    ASSERT_NE(selection, nullptr);
    const QString sample = QStringLiteral("The appointment is scheduled for Monday at 10 am. Please bring your documents.");
    EXPECT_EQ(selection->field()->objectName(), QStringLiteral("selection-practice-text"));
    EXPECT_EQ(selection->field()->toPlainText(), sample);
    EXPECT_EQ(selection->instructions()->plainText(),
              QStringLiteral("Select the text. Hold Fn and tell quorvane: “Make the text more direct”"));
    EXPECT_FALSE(selection->continueButton()->isEnabled());
    save(provider, QStringLiteral("selection"));

    // Typing never counts.
    QTextCursor end = selection->field()->textCursor();
    end.movePosition(QTextCursor::End);
    selection->field()->setTextCursor(end);
    type(selection->field(), QStringLiteral(" Thanks"));
    EXPECT_FALSE(state().selectionEdited);

    // A tap discards the dictation: nothing is inserted, and typing after it still does not count.
    keyTap();
    // Both conditions are needed: the indicator back at its initial status and no connection left
    // open. Only then is the discarded dictation over, and the next typed character is plain
    // typing.
    ASSERT_TRUE(passTimeUntil([&] {
        return indicator->last.status == DictationStatus::initial && standIns.speech.openConnections() == 0;
    }));
    type(selection->field(), QStringLiteral("!"));
    EXPECT_EQ(selection->field()->toPlainText(), sample + QStringLiteral(" Thanks!")) << "nothing was inserted";
    EXPECT_FALSE(state().selectionEdited);
    EXPECT_FALSE(selection->continueButton()->isEnabled());
    EXPECT_EQ(selection->badge(), nullptr);

    // A dictated edit of the selected sentence.
    standIns.speech.setFixedTranscript(QStringLiteral("Make the text more direct"));
    standIns.transcripts.queueAnswer(devcloud::CorrectionAnswer::rewrite(QStringLiteral("Come on Monday at 10 am.")));
    QTextCursor first = selection->field()->textCursor();
    // Selects from the start up to and including the first full stop. That stop is at index 48, so
    // 49 characters are selected and the space after it stays, which is why the new sentence joins
    // on to " Please bring".
    first.setPosition(0);
    first.setPosition(int(sample.indexOf(u'.')) + 1, QTextCursor::KeepAnchor);
    selection->field()->setTextCursor(first);
    // The state decides here and not the text: the field was never empty, and only a dictated
    // change may set this flag.
    dictate([&] { return state().selectionEdited; });
    EXPECT_TRUE(selection->field()->toPlainText().startsWith(QStringLiteral("Come on Monday at 10 am. Please bring")));
    EXPECT_NE(selection->badge(), nullptr);
    EXPECT_TRUE(selection->continueButton()->isEnabled());
    save(provider, QStringLiteral("selection_done"));

    // Back and forth keeps the edit and the success.
    runTask(cubit->goBack());
    auto *practice = screen<PracticeStepView>(Step::practice);
    ASSERT_NE(practice, nullptr);
    EXPECT_NE(practice->badge(), nullptr) << "the practice text is still there";
    click(practice->continueButton());
    // The screen is built again from the state, so the edited sentence must come from there and
    // not from the fixed sample.
    selection = screen<PracticeStepView>(Step::selection);
    ASSERT_NE(selection, nullptr);
    EXPECT_TRUE(selection->field()->toPlainText().startsWith(QStringLiteral("Come on Monday")));
    EXPECT_TRUE(selection->continueButton()->isEnabled());

    click(selection->continueButton());
    ASSERT_TRUE(pumpUntil([&] { return state().completed; }));
    // The flow is complete before the setting is certain to have arrived, so the two are awaited
    // one after the other. The cache may also be empty, hence the check before reading it.
    ASSERT_TRUE(pumpUntil([&] {
        const auto &cached = settings.repository->cachedSettings();
        return cached && cached->desktopOnboardingCompleted == true;
    }));
    // Reads the settings again from their source. Without this the value could be one that was set
    // only in the cache.
    runTask(settings.repository->refresh());
    ASSERT_TRUE(settings.repository->cachedSettings());
    EXPECT_EQ(settings.repository->cachedSettings()->desktopOnboardingCompleted, true) << "stored in the back end";
    EXPECT_FALSE(shortcutRepository->demoMode());
}

TEST_F(OnboardingSteps, TheSelectionInstructionsFollowATranslationGoal)
{
    // Chosen before the view exists, directly on the state holder. Without this goal the same step
    // suggests making the text more direct.
    cubit->toggleGoal(OnboardingGoal::translatingTexts);
    build();
    walkTo(Step::selection);
    auto *selection = screen<PracticeStepView>(Step::selection);
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(selection->instructions()->plainText(),
              QStringLiteral("Select the text. Hold Fn and tell quorvane: “Translate the text into German”"));
}

// The practice step stands still when the first words land in its field, in every
// language and window shape: the title, the card and the field keep their place, the
// badge comes over the card and Continue into the room kept for it.
class PracticeStepGeometry : public OnboardingSteps,
                             public ::testing::WithParamInterface<std::tuple<AppLocale::Value, QSize>> {};

TEST_P(PracticeStepGeometry, NothingMovesWhenTheDictationLands)
{
    // The language is set before the window is built, so the first measurement is already of the
    // translated layout.
    const auto [language, size] = GetParam();
    runTask(locale.setLocale(language));
    build(size);
    walkTo(Step::practice);
    auto *practice = screen<PracticeStepView>(Step::practice);
    ASSERT_NE(practice, nullptr);
    const auto *step = practice->findChild<GuidedStep *>();
    ASSERT_NE(step, nullptr);
    // Positions are taken relative to the provider and not to the parent. A card that moved
    // together with its container would otherwise seem to have stayed in place.
    const auto at = [&](const QWidget *widget) { return QRect(widget->mapTo(provider, QPoint(0, 0)), widget->size()); };
    const QRect title = at(step->titleLabel());
    const QRect card = at(practice->findChild<PracticeTextCard *>());
    const QRect field = at(practice->field());
    EXPECT_FALSE(practice->continueButton()->isVisible());
    const QString name = QStringLiteral("%1_%2x%3").arg(AppLocale(language).languageCode()).arg(size.width()).arg(size.height());
    save(provider, QStringLiteral("practice_before_") + name);

    // Typed and not dictated: on this step any text that is not blank counts, so the geometry can
    // be checked without the speech server.
    type(practice->field(), QStringLiteral("Patient ist beschwerdefrei"));
    ASSERT_NE(practice->badge(), nullptr);
    EXPECT_TRUE(practice->badge()->isVisible());
    EXPECT_TRUE(practice->continueButton()->isVisible());
    EXPECT_EQ(at(step->titleLabel()), title);
    EXPECT_EQ(at(practice->findChild<PracticeTextCard *>()), card);
    EXPECT_EQ(at(practice->field()), field);
    // Measured only now, as the button had no place on screen before. It must not overlap the card
    // and must end inside the window in the longest language as well.
    const QRect button = at(practice->continueButton());
    EXPECT_GT(button.top(), card.bottom()) << "Continue stands below the card";
    EXPECT_LE(button.bottom(), provider->height()) << "and within the window";
    save(provider, QStringLiteral("practice_after_") + name);
}

// Four languages and two window shapes give eight cases. The shapes are one wider than high and
// one higher than wide, so both kinds of layout are covered.
INSTANTIATE_TEST_SUITE_P(EveryLanguage, PracticeStepGeometry,
                         ::testing::Combine(::testing::Values(AppLocale::de, AppLocale::en, AppLocale::fr, AppLocale::it),
                                            ::testing::Values(QSize(1000, 700), QSize(800, 900))),
                         [](const auto &info) {
                             // Builds names such as de_1000x700. GoogleTest wants each name to be
                             // unique and made of letters, digits and underscores, so the size is
                             // joined with an x.
                             const QSize size = std::get<1>(info.param);
                             return AppLocale(std::get<0>(info.param)).languageCode().toStdString() + "_" +
                                    std::to_string(size.width()) + "x" + std::to_string(size.height());
                         });

// ---- on a Wayland desktop ----

// A desktop's global shortcuts that take a combination with a key besides the modifiers
// and none with fn, as KDE's and GNOME's portals do; they bind nothing here.
class KeysOnlyGlobalShortcuts final : public platform::PushToTalkSource {
public:
    QString name() const override { return QStringLiteral("global-shortcuts"); }
    // Works out whether the desktop could take the combination. Fn alone fails at the first test.
    // Control and Alt fail at the second, as both are modifiers. Control, Alt and D pass, because
    // D is not one. An empty list fails too, since no key in it is something other than a
    // modifier.
    void setCombo(const QStringList &keys) override
    {
        const QStringList modifiers{QStringLiteral("control"), QStringLiteral("alt"), QStringLiteral("shift"),
                                    QStringLiteral("meta")};
        _fits = !keys.contains(QStringLiteral("fn"), Qt::CaseInsensitive)
            && std::any_of(keys.begin(), keys.end(), [&](const QString &key) { return !modifiers.contains(key.toLower()); });
    }
    Stream<platform::PushToTalkEdge> edges() override { return _edges.stream(); }
    // The answer is the same whichever window has the focus: nothing is bound. Only the last value
    // changes with the combination, and the note on the shortcut step depends on it.
    platform::PushToTalkSight sight(platform::FocusOwner) const override { return {false, QStringLiteral("unbound"), _fits}; }
    platform::PushToTalkReach reach() const override { return platform::PushToTalkReach::combinationWithKey; }
    Stream<std::monostate> changes() override { return _changes.stream(); }

private:
    // True until the first combination arrives, so nothing is reported as impossible before one is
    // known.
    bool _fits = true;
    StreamController<platform::PushToTalkEdge> _edges = StreamController<platform::PushToTalkEdge>::broadcast();
    StreamController<std::monostate> _changes = StreamController<std::monostate>::broadcast();
};

// The shortcut step under the native monitor of a Wayland desktop: the fn combination
// cannot be bound there, and the step says so under its test until the combination has
// a letter. On X11 (the other tests' monitor) it says nothing.
TEST_F(OnboardingSteps, OnAWaylandDesktopTheShortcutStepSaysWhenItsNativeAppsWontSeeTheCombination)
{
    build();
    walkTo(Step::microphoneTest);
    runTask(cubit->confirmMicrophoneTest());
    auto *test = screen<ShortcutTestView>(Step::shortcutTest);
    ASSERT_NE(test, nullptr);
    auto *note = test->findChild<WaylandShortcutNote *>();
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->isVisible()) << "X11";

    // The monitor will hold plain pointers to these three locals while being a member of the
    // fixture. It would outlive them at the end of the test.
    KeysOnlyGlobalShortcuts desktop;
    platform::CommandPushToTalkSource command;
    SessionPermissionChecks session({&command, &desktop}, {}, [] { return true; });
    // The new monitor is built before the assignment destroys the old one, so for a moment both
    // exist on the same host.
    monitor = std::make_unique<DictationShortcutChannelAdapter>(capture.host, keyboard, permissions, log, nullptr,
                                                                std::vector<platform::PushToTalkSource *>{&command, &desktop},
                                                                &session);
    // As in the fixture's constructor, the new monitor has to be handed the combination. Only then
    // can the sources judge it and the note appear.
    shortcuts.capturing().setValue(true);
    shortcuts.capturing().setValue(false);
    EXPECT_TRUE(pumpUntil([&] { return note->isVisible(); }));
    EXPECT_EQ(note->text(), locale.t().common().settings().pushToTalk().waylandUnbindable());
    // In every language the note shows every line inside the step, above nothing it covers.
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        runTask(locale.setLocale(language));
        pumpPending();
        // The step and its note are looked up again after each change of language, so the checks
        // do not rely on widgets from the round before.
        test = screen<ShortcutTestView>(Step::shortcutTest);
        ASSERT_NE(test, nullptr);
        note = test->findChild<WaylandShortcutNote *>();
        ASSERT_TRUE(note && note->isVisible());
        EXPECT_EQ(note->text(), locale.t().common().settings().pushToTalk().waylandUnbindable());
        // The height the wrapped text needs at the note's actual width. A smaller label would cut
        // off its last lines in the longer languages.
        EXPECT_GE(note->height(), note->heightForWidth(note->width())) << "every wrapped line";
        EXPECT_TRUE(provider->rect().contains(QRect(note->mapTo(provider, QPoint()), note->size())));
        save(provider, QStringLiteral("shortcut_wayland_note_%1").arg(language.languageCode()));
    }

    // D is a key besides the modifiers and Fn is no longer part of it, so the desktop can take
    // this combination and the note has to disappear without leaving the step.
    shortcuts.combo().setValue(KeyCombo({LogicalKey::control(), LogicalKey::alt(), LogicalKey::forCharacter(U'd')}));
    EXPECT_TRUE(pumpUntil([&] { return !note->isVisible(); }));
    // The native side outlives the sources it was given only in this test.
    monitor.reset();
}

} // namespace
} // namespace qv::test

/*
 * Runs the onboarding's real widgets over the session fixture and checks what a user would see.
 * The fixture class builds a widget tree of translations, repositories and the gate, and its
 * helpers move through the steps by calling the gate's cubit or by clicking named buttons. Since
 * screens change through pending events, tests act first, then pump until the state or widget they
 * expect appears, and measure geometry or pixels after that. Tests that loop over languages tear
 * the tree down and build it again on each pass, while the fixture's repositories, clock and
 * shortcut source live on between passes. Two free functions compare the success badge with the
 * texts around it.
 */
#include "apps/desktop/features/onboarding/test/onboarding_fixture.h"
#include "apps/desktop/features/onboarding/view/microphone_test_view.h"
#include "apps/desktop/features/onboarding/view/onboarding_gate.h"
#include "apps/desktop/features/onboarding/view/onboarding_view.h"
#include "apps/desktop/features/onboarding/view/onboarding_widgets.h"
#include "apps/desktop/features/onboarding/view/practice_steps.h"
#include "apps/desktop/features/onboarding/view/shortcut_span.h"
#include "apps/desktop/features/onboarding/view/shortcut_test_steps.h"
#include "apps/desktop/features/settings/view/push_to_talk_settings_section.h"
#include "apps/desktop/features/settings/widgets/settings_dropdown.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/translation_provider.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QTest>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QScrollArea>
#include <QScrollBar>

namespace qv::test {
namespace {

using Step = OnboardingStep;

// Writes a PNG of the widget when the folder variable is set and does nothing otherwise, so a
// normal run leaves no files. The result of the write is not checked: a picture that cannot be
// stored does not fail a test.
void save(QWidget *view, const char *name)
{
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!folder.isEmpty()) {
        view->grab().save(folder + QStringLiteral("/onboarding_") + QString::fromLatin1(name) + QStringLiteral(".png"));
    }
}

// The onboarding gate under the session's repositories, in an English window; the
// main screen is a stand-in label.
class OnboardingScreen : public OnboardingSession {
protected:
    // Deleting the provider takes the whole widget tree with it. This runs before the base class
    // is destroyed, so the widgets go while the repositories, clock and observer they point to
    // still exist, and the pumping lets work already posted finish in that time. After a test that
    // deleted the tree itself the pointer is null and the delete does nothing.
    ~OnboardingScreen() override
    {
        delete provider;
        pumpPending(20);
    }

    // Nests the translation provider, the repository scope and the gate, then shows the window.
    // Whatever the first screen should find, such as stored settings, the language or the list of
    // devices, is set before this call. Calling it again overwrites the pointers, so the previous
    // tree has to be deleted first.
    void build(QSize size = {1000, 700})
    {
        provider = new TranslationProvider(locale, nullptr);
        std::vector<ProviderScope::Entry> entries;
        // The factories capture local copies of the repository handles instead of the fixture, so
        // the scope hands out the same objects the test itself works with.
        const auto store = settings.repository;
        entries.push_back(provide<UserSettingsRepository>([store](ProviderScope &) { return store; }));
        const auto selection = microphones;
        entries.push_back(provide<MicrophoneSelectionRepository>([selection](ProviderScope &) { return selection; }));
        const auto keys = shortcutRepository;
        entries.push_back(provide<DictationShortcutRepository>([keys](ProviderScope &) { return keys; }));
        // Parented to the provider, so one delete of the provider also ends the scope and the gate
        // inside it.
        session = new ProviderScope(std::move(entries), provider);
        provider->layout()->addWidget(session);
        OnboardingGateParts parts;
        parts.view = {&clock, &shortcuts, &observer, reporter};
        const auto capturePlatform = platform;
        parts.capture = [capturePlatform] { return capturePlatform; };
        // Asks the locale at each call and returns a reference, so a later language change is seen
        // without building the parts again.
        parts.texts = [this]() -> const Translations & { return locale.t(); };
        gate = new OnboardingGate(
            std::move(parts),
            [](QWidget *parent) -> QWidget * {
                auto *main = new QLabel(QStringLiteral("Main screen"), parent);
                // The name is how the tests find out that the gate has moved on from the
                // onboarding to its child.
                main->setObjectName(QStringLiteral("MainScaffoldView"));
                return main;
            },
            session);
        session->setContent(gate);
        // Has to come after the gate is set as the scope's content: the cubit is looked up from
        // the gate's current widget.
        cubit = ProviderScope::readShared<OnboardingCubit>(gate->current());
        provider->resize(size);
        provider->show();
    }

    // Goes through the gate, so it is valid between a build and the deletion of the provider, not
    // before or after.
    OnboardingCubit &gateCubit() const { return gate->cubit(); }
    const OnboardingState &shown() const { return gate->cubit().state(); }

    // Searches the whole tree under the provider by object name and type, and gives null when
    // nothing matches. Look widgets up again after a change of step, since an earlier result may
    // belong to a step that is gone.
    template <typename T = QWidget>
    T *find(const char *name) const
    {
        return provider->findChild<T *>(QString::fromLatin1(name));
    }

    // Waits until the onboarding shows `step`.
    void waitFor(Step step)
    {
        // Polls the view's shown step rather than the cubit's state, so the step's widgets exist
        // when this returns. While the gate shows nothing or the main screen, the cast gives null
        // and the wait goes on. A timeout is recorded as a fatal failure but returns from this
        // helper alone; the calling test continues.
        ASSERT_TRUE(pumpUntil([&] {
            auto *view = gate->current() ? qobject_cast<OnboardingView *>(gate->current()) : nullptr;
            return view && view->shownStep() == step;
        }));
        pumpPending();
    }

    // From the goals step to the microphone test, as a user with one goal gets there.
    void reachMicrophoneTest()
    {
        // The goals step must be showing before a goal is toggled. One chosen goal is enough for
        // the confirmation to lead on to the microphone test.
        waitFor(Step::goals);
        gateCubit().toggleGoal(OnboardingGoal::takingNotes);
        runTask(gateCubit().confirmGoals());
        waitFor(Step::microphoneTest);
    }

    // Checks first that the button can be used, because a click from code does nothing on a
    // disabled button and still works on a hidden one; either would let a test pass or fail for
    // the wrong reason.
    void click(const char *name)
    {
        auto *button = find<QPushButton>(name);
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << name;
        button->click();
        pumpPending();
    }

    // The provider owns the tree; the session and gate pointers reach into it and are stale once
    // it is deleted. A test that deletes the provider sets this pointer to null so that the
    // destructor does not delete it a second time.
    TranslationProvider *provider = nullptr;
    ProviderScope *session = nullptr;
    OnboardingGate *gate = nullptr;
};

// The flag is stored before the build, so the gate finds it on its first read and the onboarding
// is passed over.
TEST_F(OnboardingScreen, AStoredCompletedFlagShowsTheMainScreenAfterAnEmptyFrame)
{
    UserSettingsUpdate update;
    update.desktopOnboardingCompleted = true;
    runTask(settings.repository->updateUserSettings(update));
    // Turned on beforehand so that the last expectation means something: demo mode has to be
    // switched off on the way to the main screen.
    shortcutRepository->setDemoMode(true);

    build();
    // Read straight after the build, before any pumping, while the stored flag has not yet reached
    // the gate. Pumping first would miss this empty state.
    EXPECT_EQ(gate->shown(), OnboardingGate::Shown::nothing);
    EXPECT_EQ(find("MainScaffoldView"), nullptr);
    EXPECT_EQ(find("OnboardingView"), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return gate->shown() == OnboardingGate::Shown::child; }));
    EXPECT_NE(find("MainScaffoldView"), nullptr);
    EXPECT_FALSE(shortcutRepository->demoMode());
}

TEST_F(OnboardingScreen, ANewUserWalksThroughAndTheCompletionShowsTheMainScreen)
{
    build();
    waitFor(Step::goals);
    EXPECT_TRUE(shortcutRepository->demoMode());
    EXPECT_EQ(find("onboarding-skip"), nullptr) << "no Skip on the goals step";
    // The goals step is the first one, so Back is usable there but leaves the step as it is.
    click("onboarding-back");
    EXPECT_EQ(shown().step, Step::goals);

    gateCubit().toggleGoal(OnboardingGoal::takingNotes);
    runTask(gateCubit().confirmGoals());
    waitFor(Step::microphoneTest);
    EXPECT_EQ(find<QPushButton>("onboarding-back")->text(), QStringLiteral("BACK"));
    EXPECT_EQ(find<QPushButton>("onboarding-skip")->text(), QStringLiteral("SKIP"));
    // Skip on the microphone test finishes the onboarding as a whole: the next thing awaited is
    // the main screen, with demo mode off and no capture left running.
    click("onboarding-skip");
    ASSERT_TRUE(pumpUntil([&] { return gate->shown() == OnboardingGate::Shown::child; }));
    EXPECT_NE(find("MainScaffoldView"), nullptr);
    EXPECT_FALSE(shortcutRepository->demoMode());
    EXPECT_FALSE(captureRunning());
    // Polled on the back end's own record, since the write may arrive after the main screen is
    // already up. A missing record or a missing key counts as not yet done, because the default
    // JSON value is not equal to true.
    ASSERT_TRUE(pumpUntil([&] {
        const auto record = backEnd.settingsRecord();
        return record && record->value("desktop_onboarding_completed", Json()) == Json(true);
    }));
}

// Follows one visit to the step: quiet and loud levels, a broken recording, recovery by choosing a
// microphone, and leaving with Continue.
TEST_F(OnboardingScreen, MicrophoneTestStep)
{
    build({1200, 760});
    waitFor(Step::goals);
    gateCubit().toggleGoal(OnboardingGoal::takingNotes);
    runTask(gateCubit().confirmGoals());
    waitFor(Step::microphoneTest);
    auto *next = find<PrimaryButton>("onboarding-continue");
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->isEnabled());
    auto *meter = provider->findChild<MicrophoneLevelMeter *>();
    ASSERT_NE(meter, nullptr);
    EXPECT_EQ(find("microphone-level-meter")->height(), MicrophoneLevelMeter::kHeight);
    auto *selector = find<SettingsDropdownBase>("microphone-selector")->field();
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->count(), 3) << "the system default and the two microphones";

    // Quiet levels move the bars but do not enable Continue; a loud one does.
    speak(0.01);
    EXPECT_FALSE(next->isEnabled());
    speak(0.015);
    speak(0.04);
    EXPECT_TRUE(next->isEnabled());
    // Time moves on the test's clock instead of by waiting, so the bar heights read below do not
    // depend on how fast the machine is.
    clock.advance(std::chrono::milliseconds(300));
    pumpPending();
    const auto &bars = meter->bars();
    EXPECT_DOUBLE_EQ(bars.currentHeight(0), AmplitudeBarsPainter::barHeight(0)) << "padded with silence at the start";
    // A level of 1/24 fills a bar.
    EXPECT_NEAR(bars.currentHeight(6), AmplitudeBarsPainter::barHeight(24 * 0.01), 0.05);
    // The three spoken levels stand in bars 6 to 8 in the order they came. Scaled by 24 they are
    // 0.24, 0.36 and 0.96, so the loudest stays just under a full bar.
    EXPECT_NEAR(bars.currentHeight(7), AmplitudeBarsPainter::barHeight(24 * 0.015), 0.05);
    EXPECT_NEAR(bars.currentHeight(8), AmplitudeBarsPainter::barHeight(24 * 0.04), 0.05);
    save(provider, "microphone_test");

    // A failure shows its text under the bars and disables Continue.
    platform->breakRecording();
    // The failure reaches the meter through events, so its label is awaited; the text and the
    // button are checked after that.
    ASSERT_TRUE(pumpUntil([&] { return meter->errorLabel()->isVisible(); }));
    EXPECT_EQ(meter->errorLabel()->text(), locale.t().desktop().onboarding().errors().microphoneStopped());
    EXPECT_FALSE(next->isEnabled());
    save(provider, "microphone_test_error");

    // Continue leaves no capture running.
    speak(0.1);
    // Selecting the system default again is the way out of the failure: the loud level after it
    // enables Continue once more.
    runTask(gateCubit().selectMicrophone(std::nullopt));
    speak(0.1);
    ASSERT_TRUE(next->isEnabled());
    click("onboarding-continue");
    waitFor(Step::shortcutTest);
    EXPECT_FALSE(captureRunning());
}

TEST_F(OnboardingScreen, NoMicrophoneShowsItsTextAndOnlyTheSystemDefault)
{
    // Both devices are removed before the build, so the step finds none when it opens.
    capture.audio.removeDevice(QStringLiteral("mic-usb"));
    capture.audio.removeDevice(QStringLiteral("mic-built-in"));
    build({800, 640});
    waitFor(Step::goals);
    gateCubit().toggleGoal(OnboardingGoal::takingNotes);
    runTask(gateCubit().confirmGoals());
    waitFor(Step::microphoneTest);
    auto *meter = provider->findChild<MicrophoneLevelMeter *>();
    EXPECT_TRUE(meter->errorLabel()->isVisible());
    EXPECT_EQ(meter->errorLabel()->text(), locale.t().desktop().onboarding().errors().noMicrophone());
    EXPECT_FALSE(find("onboarding-continue")->isEnabled());
    auto *selector = find<SettingsDropdownBase>("microphone-selector")->field();
    ASSERT_NE(selector, nullptr);
    // With no devices left, the one entry is the system default. Continue stays disabled, and Skip
    // is the way past the step.
    EXPECT_EQ(selector->count(), 1);
    EXPECT_TRUE(find("onboarding-skip")->isEnabled());
    save(provider, "microphone_test_no_device");
}

// Choosing a microphone rebuilds the selector from inside the field's own signal (the
// test's capture restarts and the selector shows busy): the field must survive a click
// and a wheel, one entry down or two.
TEST_F(OnboardingScreen, ChoosingAMicrophoneByClickOrWheelKeepsAWorkingSelector)
{
    build({1200, 760});
    reachMicrophoneTest();
    // Looks the field up at each call and gives null while it is hidden or disabled. Waiting on it
    // therefore also waits until the busy time after a choice is over, and no pointer is trusted
    // across a restart.
    auto field = [&]() -> QComboBox * {
        auto *dropdown = find<SettingsDropdownBase>("microphone-selector");
        return dropdown && dropdown->isVisible() && dropdown->field()->isEnabled() ? dropdown->field() : nullptr;
    };
    ASSERT_TRUE(pumpUntil([&] { return field() && field()->count() == 3; }));
    const QStringList expected{QStringLiteral("USB Mic"), QStringLiteral("Built-in Mic")};
    // Four rounds pair the two entries with the two ways of choosing: round 0 clicks row 1, round
    // 1 wheels to row 1, round 2 clicks row 2 and round 3 wheels to row 2.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const bool byWheel = round % 2 == 1;
        const int row = round < 2 ? 1 : 2;
        // Each round starts from the system default at index 0, so that the number of wheel steps
        // equals the row and the choice is a real change.
        runTask(gateCubit().selectMicrophone(std::nullopt));
        ASSERT_TRUE(pumpUntil([&] { return field() && field()->currentIndex() == 0; }));
        QComboBox *current = field();
        if (byWheel) {
            // One event of -120 is one notch downwards and moves one entry. For row 2 the first
            // notch already selects the first microphone, so the second is sent to a field that
            // has just been through a restart.
            for (int step = 0; step < row; ++step) {
                // A closed field takes the wheel once the user has given it the focus.
                provider->activateWindow();
                ASSERT_TRUE(pumpUntil([&] { return provider->isActiveWindow(); }));
                current->setFocus(Qt::MouseFocusReason);
                const QPointF at(current->rect().center());
                QWheelEvent wheel(at, current->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                                  Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(field(), &wheel);
                pumpPending();
                // The notch may have made the selector busy; the next one waits for an enabled
                // field and then takes the pointer afresh.
                ASSERT_TRUE(pumpUntil([&] { return field() != nullptr; }));
                current = field();
            }
        } else {
            current->showPopup();
            QAbstractItemView *menu = current->view();
            // The entry's rectangle is in the coordinates of the list's viewport, so the click
            // goes to the viewport and not to the list or the field.
            const QRect entry = menu->visualRect(menu->model()->index(row, 0));
            QTest::mouseClick(menu->viewport(), Qt::LeftButton, Qt::NoModifier, entry.center());
        }
        ASSERT_TRUE(pumpUntil([&] { return field() && shown().selectedMicrophone.has_value(); }));
        // Row 0 is the system default and is not in the list of names, hence the shift by one: row
        // 2 is expected[1], the built-in microphone.
        EXPECT_EQ(shown().selectedMicrophone->label, expected[row - 1]);
        EXPECT_EQ(field()->currentText(), expected[row - 1]);
    }
    EXPECT_TRUE(observer.errors.isEmpty());
}

// The microphone picker of the onboarding in every language: changed from the keyboard
// it keeps the focus through the restart of the test, so the next key changes it again,
// and its menu opens inside the window (above the field when there is no room below).
TEST_F(OnboardingScreen, TheMicrophonePickerKeepsTheFocusAndOpensInsideTheWindow)
{
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        runTask(locale.setLocale(language));
        // Inside the offscreen platform's 800 x 800 screen, the field at the window's foot
        // with no room for the menu under it.
        build({800, 580});
        reachMicrophoneTest();
        runTask(gateCubit().selectMicrophone(std::nullopt));
        // Unlike the lookup in the test before, this one also returns a disabled field, so each
        // wait asks for the enabled state itself.
        auto field = [&]() -> QComboBox * {
            auto *dropdown = find<SettingsDropdownBase>("microphone-selector");
            return dropdown && dropdown->isVisible() ? dropdown->field() : nullptr;
        };
        ASSERT_TRUE(pumpUntil([&] { return field() && field()->count() == 3 && field()->isEnabled(); }));
        provider->activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return provider->isActiveWindow(); }));
        field()->setFocus(Qt::TabFocusReason);
        // Starting at the system default, the first Down selects the USB microphone and the second
        // the built-in one. The second key goes to the same picker, which is why the focus has to
        // be back by then.
        for (const char *expected : {"USB Mic", "Built-in Mic"}) {
            SCOPED_TRACE(expected);
            QTest::keyClick(field(), Qt::Key_Down);
            ASSERT_TRUE(pumpUntil([&] {
                // The label alone is not enough: the restart must be over and the field enabled
                // again before the focus is checked.
                return shown().selectedMicrophone && shown().selectedMicrophone->label == QLatin1String(expected) &&
                       !shown().microphoneTestBusy && field()->isEnabled();
            }));
            pumpPending();
            EXPECT_TRUE(field()->hasFocus()) << "the focus came back to the picker";
            EXPECT_EQ(field()->currentText(), QLatin1String(expected));
        }

        QComboBox *picker = field();
        picker->showPopup();
        pumpPending();
        // The popup is a window of its own, outside the provider's widget tree, so both boxes are
        // brought to screen coordinates before they are compared.
        QWidget *menu = picker->view()->window();
        ASSERT_TRUE(menu->isVisible());
        const QRect window(provider->mapToGlobal(QPoint()), provider->size());
        const QRect menuBox(menu->mapToGlobal(QPoint()), menu->size());
        EXPECT_TRUE(window.contains(menuBox)) << "inside the window";
        EXPECT_FALSE(menuBox.intersects(QRect(picker->mapToGlobal(QPoint()), picker->size()))) << "beside the field";
        const QImage entries = picker->view()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (int row = 0; row < picker->count(); ++row) {
            const QRect box = picker->view()->visualRect(picker->model()->index(row, 0));
            EXPECT_TRUE(picker->view()->viewport()->rect().contains(box)) << row << " shown whole";
            // Counts the pixels darker than mid grey inside the entry. More than 20 of them shows
            // that text was really painted; this relies on dark letters over a light background.
            int ink = 0;
            for (int y = box.top(); y <= box.bottom(); ++y) {
                for (int x = box.left(); x <= box.right(); ++x) {
                    ink += qGray(entries.pixel(x, y)) < 128;
                }
            }
            EXPECT_GT(ink, 20) << row << " has its label";
        }
        const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
        if (!folder.isEmpty()) {
            // A grab of the main window does not contain the popup, so the menu is grabbed
            // separately and painted at its offset from the window's corner. The temporary painter
            // ends with its statement, before the picture is saved.
            QPixmap picture = provider->grab();
            QPainter(&picture).drawPixmap(menuBox.topLeft() - window.topLeft(), menu->grab());
            picture.save(folder + QStringLiteral("/onboarding_microphone_menu_%1.png").arg(language.languageCode()));
        }
        picker->hidePopup();
        // Clears the tree for the next language, and the null keeps the destructor from deleting
        // it again if a later build is not reached.
        delete provider;
        provider = nullptr;
        pumpPending(20);
    }
}

// The push-to-talk combination named as a Linux keyboard names its keys, in every language
// and wherever the onboarding shows it: the step's text, its pill, and the help panel's
// editor between its words. The combination is the one a new user has here.
TEST_F(OnboardingScreen, TheCombinationIsShownWithTheKeyboardsNamesInEveryLanguage)
{
    struct Case {
        AppLocale::Value language;
        const char *description;
        const char *pill;
        QStringList help; // the editor's line: its words and key caps, as read
    };
    const Case cases[] = {
        {AppLocale::de, "Halte Super+Ctrl gedrückt.", "Halte Super+Ctrl gedrückt", {"Halte", "Super", "Ctrl", "gedrückt und sprich."}},
        {AppLocale::en, "Press and hold Super+Ctrl.", "Hold Super+Ctrl to test", {"Hold", "Super", "Ctrl", "and speak."}},
        {AppLocale::fr, "Maintiens Super+Ctrl enfoncé.", "Maintiens Super+Ctrl et parle", {"Maintiens", "Super", "Ctrl", "et parle."}},
        {AppLocale::it, "Tieni premuto Super+Ctrl.", "Tieni premuto Super+Ctrl e parla", {"Tieni premuto", "Super", "Ctrl", "e parla."}},
    };
    // Set once before the loop; every build then starts with the same combination and the language
    // is what varies.
    shortcuts.change(KeyCombo::applicationDefault());
    for (const Case &c : cases) {
        SCOPED_TRACE(AppLocale(c.language).languageCode().toStdString());
        runTask(locale.setLocale(c.language));
        build();
        reachMicrophoneTest();
        runTask(gateCubit().confirmMicrophoneTest());
        waitFor(Step::shortcutTest);
        auto *step = find<ShortcutTestView>("ShortcutTestView");
        ASSERT_NE(step, nullptr);
        // The expected texts are plain char strings with accented letters, so they are read as
        // UTF-8.
        EXPECT_EQ(step->description()->plainText(), QString::fromUtf8(c.description));
        EXPECT_EQ(step->pill()->text(), QString::fromUtf8(c.pill));

        gateCubit().showShortcutHelp();
        pumpPending();
        auto *help = provider->findChild<ShortcutHelpDialog *>();
        ASSERT_NE(help, nullptr);
        QLayout *line = help->section()->editor()->findChild<QWidget *>(QStringLiteral("ShortcutDisplay"))->layout();
        QStringList read;
        // Reads the line in layout order, taking the labels of a group of key tiles and the text
        // of a plain label. Items that are neither, spacers included, add nothing. In English the
        // result is Hold, Super, Ctrl, and speak.
        for (int i = 0; i < line->count(); ++i) {
            QWidget *item = line->itemAt(i)->widget();
            if (auto *tiles = qobject_cast<KeyTiles *>(item)) {
                read += tiles->labels();
            } else if (auto *words = qobject_cast<QLabel *>(item)) {
                read << words->text();
            }
        }
        EXPECT_EQ(read, c.help);
        delete provider;
        provider = nullptr;
        pumpPending(20);
    }
}

// The texts of the shortcut and practice screens in their boxes, in every language: the
// pill centred with its whole text inside its rounded border (cut with an ellipsis only
// when it cannot fit), the practice field 3 to 5 lines high with its whole hint, and the
// help panel as tall as its content, the editor's message included.
TEST_F(OnboardingScreen, EveryLanguageFitsTheShortcutAndPracticeScreens)
{
    // Five keys at once give a text long enough to put the pill's cutting to the test, against the
    // short one of a single key.
    const KeyCombo longCombo({LogicalKey::control(), LogicalKey::alt(), LogicalKey::shift(), LogicalKey::meta(),
                              LogicalKey::forCharacter(U'k')});
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        runTask(locale.setLocale(language));
        shortcuts.change(KeyCombo::fn());
        build({1000, 700});
        reachMicrophoneTest();
        runTask(gateCubit().confirmMicrophoneTest());
        waitFor(Step::shortcutTest);

        for (const KeyCombo &combo : {KeyCombo::fn(), longCombo}) {
            shortcuts.change(combo);
            pumpPending();
            auto *pill = find<ShortcutPill>("shortcut-indicator");
            ASSERT_NE(pill, nullptr);
            QWidget *card = pill->parentWidget();
            const QRect inCard(pill->mapTo(card, QPoint()), pill->size());
            EXPECT_TRUE(card->rect().contains(inCard)) << "the pill stays inside its card";
            EXPECT_NEAR(inCard.center().x(), card->rect().center().x(), 1) << "centred in the card";
            QLabel *label = pill->label();
            const QRect text(label->mapTo(pill, QPoint()), label->size());
            // Leaves a quarter of the pill's height free at each end, where the border curves
            // inwards.
            const QRect inside = pill->rect().adjusted(ShortcutPill::kHeight / 4, 0, -ShortcutPill::kHeight / 4, 0);
            EXPECT_TRUE(inside.contains(text)) << "the text keeps off the rounded ends";
            // Measures the text the label shows now, after any shortening, so this holds for a cut
            // text too.
            EXPECT_GE(text.width(), label->fontMetrics().horizontalAdvance(label->text())) << "the whole shown text";
            // The full text needs 82 pixels besides its own width: a text of 200 pixels fits from
            // a pill width of 282. The short combination must be shown uncut in any case; the long
            // one must end in an ellipsis when this sum is too large.
            const bool fits = label->fontMetrics().horizontalAdvance(pill->text()) + 12 + 22 + 48 <= pill->width();
            if (combo == KeyCombo::fn() || fits) {
                EXPECT_EQ(label->text(), pill->text()) << "room for it: not cut";
            } else {
                EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
            }
        }
        // The byte array made here lives until the call has returned, so the pointer into it stays
        // valid while the picture is saved.
        save(provider, QStringLiteral("shortcut_test_%1").arg(language.languageCode()).toLatin1().constData());

        // The help panel grows with the editor's message instead of scrolling.
        shortcuts.change(KeyCombo::fn());
        gateCubit().showShortcutHelp();
        pumpPending();
        auto *help = provider->findChild<ShortcutHelpDialog *>();
        ASSERT_NE(help, nullptr);
        ShortcutEditor *editor = help->section()->editor();
        // Clicking the editor's button and then pressing and releasing a plain A, with no
        // modifier, brings up the editor's message. The panel is measured with that message in
        // place, when its content is taller.
        QTest::mouseClick(editor->button(), Qt::LeftButton);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 0, 0x61, 0, QStringLiteral("a"));
        QCoreApplication::sendEvent(editor, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 0, 0x61, 0, QStringLiteral("a"));
        QCoreApplication::sendEvent(editor, &release);
        ASSERT_TRUE(editor->message()->isVisible());
        pumpPending(20);
        auto *scroll = help->panel()->findChild<QScrollArea *>();
        // A maximum of 0 means that the content is no taller than its viewport.
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "no scrolling";
        const QRect message(editor->message()->mapTo(help->panel(), QPoint()), editor->message()->size());
        EXPECT_TRUE(help->panel()->rect().contains(message)) << "the message inside the panel";
        const QRect cancel(editor->button()->mapTo(help->panel(), QPoint()), editor->button()->size());
        EXPECT_TRUE(help->panel()->rect().contains(cancel));
        save(provider, QStringLiteral("shortcut_help_%1").arg(language.languageCode()).toLatin1().constData());
        QTest::mouseClick(editor->button(), Qt::LeftButton);
        gateCubit().hideShortcutHelp();
        pumpPending();

        // The shortcut steps are confirmed through the cubit, since this test is about the texts
        // and not about pressing the keys.
        runTask(gateCubit().confirmShortcutTest());
        waitFor(Step::doubleTapShortcutTest);
        runTask(gateCubit().confirmDoubleTapShortcutTest());
        waitFor(Step::practice);
        auto *field = find<PracticeField>("practice-text");
        ASSERT_NE(field, nullptr);
        pumpPending(20);
        EXPECT_GE(field->visibleLines(), 3);
        EXPECT_LE(field->visibleLines(), 5);
        ASSERT_NE(field->hint(), nullptr);
        EXPECT_TRUE(field->hint()->isVisible());
        // Asks how high the hint would be when wrapped at the field's present width; a greater
        // height than the viewport's would cut off its last lines.
        EXPECT_LE(field->hint()->heightForWidth(field->viewport()->width()), field->viewport()->height())
            << "the whole hint shows";
        save(provider, QStringLiteral("practice_%1").arg(language.languageCode()).toLatin1().constData());

        delete provider;
        provider = nullptr;
        pumpPending(20);
    }
}

// Where each text of `root` is inked: the tight box of every shown label's text, and of
// every line of a text field.
QList<QRect> textBoxes(QWidget *root, const QWidget *except)
{
    QList<QRect> boxes;
    QWidget *window = root->window();
    for (QLabel *label : root->findChildren<QLabel *>()) {
        // Labels inside the excluded widget are left out, as the badge's own text would otherwise
        // count as covered by the badge.
        if (!label->isVisibleTo(window) || label->text().isEmpty() || except->isAncestorOf(label)) {
            continue;
        }
        // Measures with the label's own alignment and wrapping, so the box lies where the text is
        // drawn and not over the label's whole area.
        const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
        const QRect text = label->fontMetrics().boundingRect(label->contentsRect(), flags, label->text());
        boxes << text.translated(label->mapTo(window, QPoint()));
    }
    for (QPlainTextEdit *field : root->findChildren<QPlainTextEdit *>()) {
        const QTextCursor end(field->document()->lastBlock());
        if (field->document()->isEmpty()) {
            continue;
        }
        // Joins the cursor boxes of the document's start and end and widens them to the full
        // viewport. The result is one box from the first line to the last, larger than the ink
        // itself, which makes the check stricter. An empty field gives no box.
        QRect lines = field->cursorRect(QTextCursor(field->document()->firstBlock()));
        QTextCursor last(field->document());
        last.movePosition(QTextCursor::End);
        lines = lines.united(field->cursorRect(last));
        lines.setLeft(0);
        lines.setRight(field->viewport()->width() - 1);
        boxes << lines.translated(field->viewport()->mapTo(window, QPoint()));
    }
    return boxes;
}

// The badge stands where it covers no text: its turned outline meets no text box, and
// none of the pixels it paints was a text's ink without it.
void expectBadgeOverNoText(QWidget *step, const char *name)
{
    auto *badge = step->findChild<PracticeSuccessBadge *>();
    ASSERT_NE(badge, nullptr);
    ASSERT_TRUE(badge->isVisible()) << name;
    QWidget *window = step->window();
    const QList<QRect> texts = textBoxes(step, badge);
    ASSERT_FALSE(texts.isEmpty());
    // The outline is built around the origin, and the transform applies the last call first: it is
    // turned about its own centre and then moved to the badge's place in the window. In the other
    // order of calls it would swing around the window's corner.
    QTransform turn;
    const QPointF centre = QRectF(QRect(badge->mapTo(window, QPoint()), badge->size())).center();
    turn.translate(centre.x(), centre.y());
    turn.rotateRadians(PracticeSuccessBadge::kTurn);
    const QSizeF box = badge->boxSize();
    const QPolygonF outline = turn.map(QPolygonF(QRectF(QPointF(-box.width() / 2, -box.height() / 2), box)));
    for (const QRect &text : texts) {
        EXPECT_FALSE(outline.intersects(QPolygonF(QRectF(text)))) << name << ": the badge over text at "
                                                                   << text.x() << "," << text.y();
    }
    // Uses the upright box around the turned outline, so corners that reach out through the turn
    // count as well.
    EXPECT_TRUE(QRectF(QRect(step->mapTo(window, QPoint()), step->size())).contains(outline.boundingRect()))
        << name << ": the whole badge shows";

    // Two pictures of the same window, with and without the badge, differ where the badge paints.
    // It is shown again afterwards because the callers save a screenshot of the finished step.
    const QImage with = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    badge->hide();
    const QImage without = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    badge->show();
    int covered = 0;
    for (const QRect &text : texts) {
        // Cut to the picture's area, so that a text scrolled partly out of view does not lead to
        // reading pixels outside the image.
        const QRect area = text & without.rect();
        // The text's background is the colour of its box's corner.
        const QRgb background = without.pixel(area.topLeft());
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                // Adds 1 for a pixel that was ink, meaning different from the background, and that
                // changes when the badge is there. Blank background under the badge adds 0; the
                // outline check above deals with that.
                covered += without.pixel(x, y) != background && with.pixel(x, y) != without.pixel(x, y);
            }
        }
    }
    EXPECT_EQ(covered, 0) << name << ": text pixels the badge paints over";
}

// The "Well done!" badge on both practice steps, in every language and at the window's
// first size, covers none of the step's texts.
TEST_F(OnboardingScreen, TheWellDoneBadgeCoversNoTextOnEitherPracticeStep)
{
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        runTask(locale.setLocale(language));
        build({1000, 700});
        reachMicrophoneTest();
        runTask(gateCubit().confirmMicrophoneTest());
        runTask(gateCubit().confirmShortcutTest());
        runTask(gateCubit().confirmDoubleTapShortcutTest());
        waitFor(Step::practice);
        auto *field = find<PracticeField>("practice-text");
        ASSERT_NE(field, nullptr);
        // Filling the field stands in for a dictation; the badge is expected to be visible from
        // then on.
        field->setPlainText(QStringLiteral("Patient reports a mild headache since Monday, no fever, sleeps well."));
        pumpPending(20);
        expectBadgeOverNoText(find("PracticeDictationView"), "practice");
        save(provider, QStringLiteral("practice_done_%1").arg(language.languageCode()).toLatin1().constData());

        click("onboarding-continue");
        waitFor(Step::selection);
        // The order matters to the scenario: the shortcut goes down, a second passes on the test's
        // clock, the text changes while it is held, and it is released. The step is then awaited
        // as edited before the badge is examined.
        nativeSays("pressed");
        clock.advance(std::chrono::seconds(1));
        pumpPending();
        auto *selection = find<PracticeField>("selection-practice-text");
        ASSERT_NE(selection, nullptr);
        selection->setPlainText(QStringLiteral("The appointment is on Monday at 10 am. Bring your documents."));
        nativeSays("released");
        ASSERT_TRUE(pumpUntil([&] { return shown().selectionEdited; }));
        pumpPending(20);
        expectBadgeOverNoText(find("SelectionPracticeView"), "selection");
        save(provider, QStringLiteral("selection_done_%1").arg(language.languageCode()).toLatin1().constData());

        delete provider;
        provider = nullptr;
        pumpPending(20);
    }
}

TEST(OnboardingLayoutTest, PaneWidthsAndInsets)
{
    struct Case {
        int width;
        int pane;
    };
    // The widths 899 and 900 mark the edge: below 900 the pane takes the whole width, and from 900
    // on it is narrower than the window, for example 440 of 1000 and 560 of 1600.
    for (const Case c : {Case{1000, 440}, Case{1200, 480}, Case{1600, 560}, Case{899, 899}, Case{900, 440}}) {
        EXPECT_EQ(OnboardingLayout::contentPaneWidth(c.width), c.pane) << c.width;
    }
    // The arguments are the pane's width and the height. The side insets follow the width (48 at
    // 560, 24 at 440, 16 at 300), while the top and bottom ones follow the height (28 at 700 and
    // 800, 16 at 599).
    EXPECT_EQ(OnboardingLayout::contentInsets(560, 700), QMargins(48, 28, 48, 28));
    EXPECT_EQ(OnboardingLayout::contentInsets(440, 599), QMargins(24, 16, 24, 16));
    EXPECT_EQ(OnboardingLayout::contentInsets(300, 800), QMargins(16, 28, 16, 28));
}

TEST_F(OnboardingScreen, ThePhotoShowsFromNineHundredPixelsAndTheStepScrollsInALowWindow)
{
    build({1600, 900});
    waitFor(Step::goals);
    auto *view = qobject_cast<OnboardingView *>(gate->current());
    ASSERT_NE(view, nullptr);
    OnboardingLayout *layout = view->onboardingLayout();
    pumpPending();
    ASSERT_NE(layout->photo(), nullptr);
    // At 1600 the pane has 560 pixels on the right and the photo the remaining 1040, so the pane
    // also begins at x 1040.
    EXPECT_EQ(layout->photo()->width(), 1600 - 560);
    EXPECT_EQ(layout->contentPane()->width(), 560);
    EXPECT_EQ(layout->contentPane()->x(), 1600 - 560);
    save(provider, "frame_wide");

    // A width of 880 is below the edge of 900: the photo is gone, not just hidden, so its pointer
    // must be read again after a resize.
    provider->resize(880, 700);
    pumpPending();
    EXPECT_EQ(layout->photo(), nullptr);
    EXPECT_EQ(layout->contentPane()->width(), 880);
    EXPECT_EQ(shown().step, Step::goals) << "resizing keeps the step";

    provider->resize(880, 120);
    pumpPending();
    EXPECT_GT(layout->scrollArea()->verticalScrollBar()->maximum(), 0) << "a low window scrolls the step";
    // The Back button lies inside the scrolled content, so it can still be reached in a low
    // window.
    EXPECT_TRUE(layout->child()->isAncestorOf(find("onboarding-back")));
}

TEST_F(OnboardingScreen, TheHelpOverlayStaysAboveTheStepsWhileOpen)
{
    build();
    waitFor(Step::goals);
    gateCubit().toggleGoal(OnboardingGoal::takingNotes);
    runTask(gateCubit().confirmGoals());
    waitFor(Step::microphoneTest);
    runTask(gateCubit().confirmMicrophoneTest());
    waitFor(Step::shortcutTest);
    gateCubit().showShortcutHelp();
    pumpPending();
    auto *view = qobject_cast<OnboardingView *>(gate->current());
    ASSERT_NE(view->helpOverlay(), nullptr);
    EXPECT_TRUE(view->helpOverlay()->isVisible());
    // The overlay's geometry is compared with the view's own rectangle, so it has to cover the
    // complete view and not just the step's pane.
    EXPECT_EQ(view->helpOverlay()->geometry(), view->rect());
    gateCubit().hideShortcutHelp();
    pumpPending();
    // Hiding the help removes the overlay altogether; the accessor is null again as long as the
    // help is closed.
    EXPECT_EQ(view->helpOverlay(), nullptr);
}

} // namespace
} // namespace qv::test

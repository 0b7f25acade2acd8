#include "apps/desktop/features/onboarding/test/onboarding_fixture.h"
#include "apps/desktop/features/onboarding/view/microphone_test_view.h"
#include "apps/desktop/features/onboarding/view/onboarding_gate.h"
#include "apps/desktop/features/onboarding/view/onboarding_view.h"
#include "apps/desktop/features/onboarding/view/onboarding_widgets.h"
#include "apps/desktop/features/settings/widgets/settings_dropdown.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/translation_provider.h"

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>

namespace qv::test {
namespace {

using Step = OnboardingStep;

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
    ~OnboardingScreen() override
    {
        delete provider;
        pumpPending(20);
    }

    void build(QSize size = {1000, 700})
    {
        provider = new TranslationProvider(locale, nullptr);
        std::vector<ProviderScope::Entry> entries;
        const auto store = settings.repository;
        entries.push_back(provide<UserSettingsRepository>([store](ProviderScope &) { return store; }));
        const auto selection = microphones;
        entries.push_back(provide<MicrophoneSelectionRepository>([selection](ProviderScope &) { return selection; }));
        const auto keys = shortcutRepository;
        entries.push_back(provide<DictationShortcutRepository>([keys](ProviderScope &) { return keys; }));
        session = new ProviderScope(std::move(entries), provider);
        provider->layout()->addWidget(session);
        OnboardingGateParts parts;
        parts.view = {&clock, &shortcuts, &observer, reporter};
        const auto capturePlatform = platform;
        parts.capture = [capturePlatform] { return capturePlatform; };
        parts.texts = [this]() -> const Translations & { return locale.t(); };
        gate = new OnboardingGate(
            std::move(parts),
            [](QWidget *parent) -> QWidget * {
                auto *main = new QLabel(QStringLiteral("Main screen"), parent);
                main->setObjectName(QStringLiteral("MainScaffoldView"));
                return main;
            },
            session);
        session->setContent(gate);
        cubit = ProviderScope::readShared<OnboardingCubit>(gate->current());
        provider->resize(size);
        provider->show();
    }

    OnboardingCubit &gateCubit() const { return gate->cubit(); }
    const OnboardingState &shown() const { return gate->cubit().state(); }

    template <typename T = QWidget>
    T *find(const char *name) const
    {
        return provider->findChild<T *>(QString::fromLatin1(name));
    }

    // Waits until the onboarding shows `step`.
    void waitFor(Step step)
    {
        ASSERT_TRUE(pumpUntil([&] {
            auto *view = gate->current() ? qobject_cast<OnboardingView *>(gate->current()) : nullptr;
            return view && view->shownStep() == step;
        }));
        pumpPending();
    }

    void click(const char *name)
    {
        auto *button = find<QPushButton>(name);
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << name;
        button->click();
        pumpPending();
    }

    TranslationProvider *provider = nullptr;
    ProviderScope *session = nullptr;
    OnboardingGate *gate = nullptr;
};

TEST_F(OnboardingScreen, AStoredCompletedFlagShowsTheMainScreenAfterAnEmptyFrame)
{
    UserSettingsUpdate update;
    update.desktopOnboardingCompleted = true;
    runTask(settings.repository->updateUserSettings(update));
    shortcutRepository->setDemoMode(true);

    build();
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
    click("onboarding-back");
    EXPECT_EQ(shown().step, Step::goals);

    gateCubit().toggleGoal(OnboardingGoal::takingNotes);
    runTask(gateCubit().confirmGoals());
    waitFor(Step::microphoneTest);
    EXPECT_EQ(find<QPushButton>("onboarding-back")->text(), QStringLiteral("BACK"));
    EXPECT_EQ(find<QPushButton>("onboarding-skip")->text(), QStringLiteral("SKIP"));
    click("onboarding-skip");
    ASSERT_TRUE(pumpUntil([&] { return gate->shown() == OnboardingGate::Shown::child; }));
    EXPECT_NE(find("MainScaffoldView"), nullptr);
    EXPECT_FALSE(shortcutRepository->demoMode());
    EXPECT_FALSE(captureRunning());
    ASSERT_TRUE(pumpUntil([&] {
        const auto record = backEnd.settingsRecord();
        return record && record->value("desktop_onboarding_completed", Json()) == Json(true);
    }));
}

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
    clock.advance(std::chrono::milliseconds(300));
    pumpPending();
    const auto &bars = meter->bars();
    EXPECT_DOUBLE_EQ(bars.currentHeight(0), AmplitudeBarsPainter::barHeight(0)) << "padded with silence at the start";
    // A level of 1/24 fills a bar.
    EXPECT_NEAR(bars.currentHeight(6), AmplitudeBarsPainter::barHeight(24 * 0.01), 0.05);
    EXPECT_NEAR(bars.currentHeight(7), AmplitudeBarsPainter::barHeight(24 * 0.015), 0.05);
    EXPECT_NEAR(bars.currentHeight(8), AmplitudeBarsPainter::barHeight(24 * 0.04), 0.05);
    save(provider, "microphone_test");

    // A failure shows its text under the bars and disables Continue.
    platform->breakRecording();
    ASSERT_TRUE(pumpUntil([&] { return meter->errorLabel()->isVisible(); }));
    EXPECT_EQ(meter->errorLabel()->text(), locale.t().desktop().onboarding().errors().microphoneStopped());
    EXPECT_FALSE(next->isEnabled());
    save(provider, "microphone_test_error");

    // Continue leaves no capture running.
    speak(0.1);
    runTask(gateCubit().selectMicrophone(std::nullopt));
    speak(0.1);
    ASSERT_TRUE(next->isEnabled());
    click("onboarding-continue");
    waitFor(Step::shortcutTest);
    EXPECT_FALSE(captureRunning());
}

TEST_F(OnboardingScreen, NoMicrophoneShowsItsTextAndOnlyTheSystemDefault)
{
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
    EXPECT_EQ(selector->count(), 1);
    EXPECT_TRUE(find("onboarding-skip")->isEnabled());
    save(provider, "microphone_test_no_device");
}

TEST(OnboardingLayoutTest, PaneWidthsAndInsets)
{
    struct Case {
        int width;
        int pane;
    };
    for (const Case c : {Case{1000, 440}, Case{1200, 480}, Case{1600, 560}, Case{899, 899}, Case{900, 440}}) {
        EXPECT_EQ(OnboardingLayout::contentPaneWidth(c.width), c.pane) << c.width;
    }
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
    EXPECT_EQ(layout->photo()->width(), 1600 - 560);
    EXPECT_EQ(layout->contentPane()->width(), 560);
    EXPECT_EQ(layout->contentPane()->x(), 1600 - 560);
    save(provider, "frame_wide");

    provider->resize(880, 700);
    pumpPending();
    EXPECT_EQ(layout->photo(), nullptr);
    EXPECT_EQ(layout->contentPane()->width(), 880);
    EXPECT_EQ(shown().step, Step::goals) << "resizing keeps the step";

    provider->resize(880, 120);
    pumpPending();
    EXPECT_GT(layout->scrollArea()->verticalScrollBar()->maximum(), 0) << "a low window scrolls the step";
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
    EXPECT_EQ(view->helpOverlay()->geometry(), view->rect());
    gateCubit().hideShortcutHelp();
    pumpPending();
    EXPECT_EQ(view->helpOverlay(), nullptr);
}

} // namespace
} // namespace qv::test

#include "apps/desktop/app_context.h"
#include "apps/desktop/main.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "runtime/async/fake_clock.h"
#include "runtime/channels/method_channel.h"
#include "runtime/instance/runtime.h"
#include "testkit/testkit.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace qv;

namespace {
// Crash reports and analytics ids of these runs go to the test locations, not the user's.
const bool kTestPaths = (QStandardPaths::setTestModeEnabled(true), true);
} // namespace

TEST(AppEntry, EachInstanceGetsItsOwnContextAndRootView)
{
    QWidget mainHost;
    Runtime runtime(&quorvane_app_main);
    UiInstance &main = runtime.startMainInstance(&mainHost);
    const int indicatorId = qv::test::runTask(runtime.createWindow(QStringLiteral("dictation-indicator")));
    UiInstance &indicator = *runtime.instance(indicatorId);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return main.rootView() && indicator.rootView(); }));

    // The root view sits under the instance's own catalogue provider.
    EXPECT_EQ(main.rootView()->parentWidget(), &mainHost);
    ASSERT_NE(main.rootView()->findChild<QWidget *>(QStringLiteral("DesktopApp")), nullptr);
    ASSERT_NE(indicator.rootView()->findChild<QWidget *>(QStringLiteral("DictationIndicatorApp")), nullptr);
    const QWidget *screen = main.rootView()->findChild<QWidget *>(QStringLiteral("DesktopApp"));
    EXPECT_EQ(&TranslationProvider::of(screen).translations(), &AppContext::of(main).localeSettings().t());

    EXPECT_NE(&AppContext::of(main), &AppContext::of(indicator));
    EXPECT_NE(&AppContext::of(main).localeSettings(), &AppContext::of(indicator).localeSettings());
    EXPECT_EQ(&AppContext::of(main).instance(), &main);
}

namespace {

using namespace std::chrono_literals;

// A UI instance of its own, for tests that build its context by hand.
struct BareInstance {
    QWidget host;
    Runtime runtime{nullptr};
    UiInstance &instance = runtime.startMainInstance(&host);
};

} // namespace

TEST(AppContext, AskingAnInstanceWithoutOneIsAClearError)
{
    struct OtherState : InstanceState {};
    BareInstance bare;
    for (bool withOtherState : {false, true}) {
        SCOPED_TRACE(withOtherState ? "other state" : "no state");
        if (withOtherState) {
            bare.instance.setState(std::make_unique<OtherState>());
        }
        try {
            AppContext::of(bare.instance);
            ADD_FAILURE() << "no error";
        } catch (const MissingAppContextError &e) {
            EXPECT_STREQ(e.what(), "The UI instance has no app context yet: the app's entry creates it before anything reads it.");
        }
    }
}

// Screen tests build the context with fakes; what fails inside it reaches the one
// reporter, whichever clock it runs on.
TEST(AppContext, BuiltWithFakesUsesThemAndReportsEveryFailureToItsReporter)
{
    const struct {
        const char *name;
        bool fakeClock;
    } cases[] = {{"fake clock", true}, {"system clock", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BareInstance bare;
        auto reporter = std::make_shared<test::RecordingReporter>();
        FakeClock *fake = nullptr;
        AppContext::Services services;
        services.errors = reporter;
        if (c.fakeClock) {
            auto clock = std::make_unique<FakeClock>();
            fake = clock.get();
            services.clock = std::move(clock);
        }
        services.preferredLocales = [] { return QStringList{QStringLiteral("fr-CH"), QStringLiteral("de-CH")}; };
        auto owned = std::make_unique<AppContext>(bare.instance, std::move(services));
        AppContext &context = *owned;
        bare.instance.setState(std::move(owned));

        EXPECT_EQ(&AppContext::of(bare.instance), &context);
        EXPECT_EQ(bare.instance.errorReporter().lock(), reporter);
        EXPECT_EQ(context.errorsRef().lock(), reporter);
        if (fake) {
            EXPECT_EQ(&context.clock(), fake);
        }
        EXPECT_EQ(test::runTask(context.localeSettings().useDeviceLocale()), AppLocale::fr);

        bool later = false;
        Timer failing = context.clock().oneShot(1ms, [] { throw std::runtime_error("Tick failed."); });
        Timer after = context.clock().oneShot(2ms, [&] { later = true; });
        if (fake) {
            fake->advance(2ms);
        }
        ASSERT_TRUE(test::pumpUntil([&] { return later; }));
        context.cubitObserver().onError(QStringLiteral("SettingsCubit"),
                                        std::make_exception_ptr(std::runtime_error("Save failed.")));
        EXPECT_EQ(reporter->reports,
                  (QStringList{QStringLiteral("Timer: Tick failed."), QStringLiteral("SettingsCubit: Save failed.")}));
    }
}

TEST(AppEntry, TheInstanceReportsToItsContextsReporter)
{
    QWidget host;
    Runtime runtime(&quorvane_app_main);
    UiInstance &main = runtime.startMainInstance(&host);
    ASSERT_NE(main.errorReporter().lock(), nullptr);
    EXPECT_EQ(main.errorReporter().lock(), AppContext::of(main).errorsRef().lock());
}

TEST(AppEntry, AWindowClosedWhileItsScreensStartLeavesTheOthersWorking)
{
    QWidget mainHost;
    Runtime runtime(&quorvane_app_main);
    runtime.startMainInstance(&mainHost);
    const int indicatorId = test::runTask(runtime.createWindow(QStringLiteral("dictation-indicator")));
    runtime.closeWindow(indicatorId);
    test::pumpPending();
    EXPECT_EQ(runtime.instance(indicatorId), nullptr);
    ASSERT_TRUE(test::pumpUntil([&] { return runtime.instance(0)->rootView() != nullptr; }));
}

// The indicator instance as the native host sees it: its window set up by the app,
// then shown through "quorvane/indicator_window" once its screen is in place; its
// clickable area reported.
TEST(AppEntry, TheIndicatorInstanceSetsUpItsWindowThenAsksTheHostToShowIt)
{
    QWidget mainHost;
    Runtime runtime(&quorvane_app_main);
    std::vector<std::unique_ptr<MethodChannel>> hostEnds;
    QStringList calls;
    bool screenInPlaceWhenShown = false;
    runtime.setWindowCreatedHook([&](UiInstance &instance) {
        if (instance.windowId() == Runtime::kMainWindowId) {
            return;
        }
        auto channel = std::make_unique<MethodChannel>(QStringLiteral("quorvane/indicator_window"), instance.hostMessenger());
        channel->setMethodCallHandler([&calls, &screenInPlaceWhenShown, &instance](MethodCall call) -> QCoro::Task<QCborValue> {
            if (call.method == QLatin1StringView("showInactive") && calls.indexOf(QStringLiteral("showInactive")) < 0) {
                screenInPlaceWhenShown = instance.rootView()
                                         && instance.rootView()->findChild<QWidget *>(QStringLiteral("DictationIndicatorApp"));
            }
            calls << call.method;
            co_return QCborValue(nullptr);
        });
        hostEnds.push_back(std::move(channel));
    });
    runtime.startMainInstance(&mainHost);
    const int indicatorId = test::runTask(runtime.createWindow(QStringLiteral("dictation-indicator")));
    UiInstance &indicator = *runtime.instance(indicatorId);
    ASSERT_TRUE(test::pumpUntil([&] { return calls.contains(QStringLiteral("showInactive")); }));
    EXPECT_TRUE(screenInPlaceWhenShown);

    QWidget *window = indicator.hostWindow();
    EXPECT_EQ(window->windowTitle(), "Quorvane dictation indicator");
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
    // The indicator does none of the main window's start-up.
    EXPECT_EQ(AppContext::of(indicator).mainApp(), nullptr);
    window->show();
    ASSERT_TRUE(test::pumpUntil([&] { return calls.contains(QStringLiteral("setClickableArea")); }));
}

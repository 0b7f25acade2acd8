#include "apps/desktop/app_context.h"
#include "apps/desktop/main.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "runtime/instance/runtime.h"
#include "testkit/testkit.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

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

#include "apps/desktop/app_context.h"
#include "apps/desktop/main.h"
#include "runtime/instance/runtime.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(AppEntry, EachInstanceGetsItsOwnContextAndRootView)
{
    QWidget mainHost;
    Runtime runtime(&quorvane_app_main);
    UiInstance &main = runtime.startMainInstance(&mainHost);
    const int indicatorId = qv::test::runTask(runtime.createWindow(QStringLiteral("dictation-indicator")));
    UiInstance &indicator = *runtime.instance(indicatorId);

    ASSERT_NE(main.rootView(), nullptr);
    EXPECT_EQ(main.rootView()->objectName(), "DesktopApp");
    EXPECT_EQ(main.rootView()->parentWidget(), &mainHost);
    ASSERT_NE(indicator.rootView(), nullptr);
    EXPECT_EQ(indicator.rootView()->objectName(), "DictationIndicatorApp");

    EXPECT_NE(&AppContext::of(main), &AppContext::of(indicator));
    EXPECT_EQ(&AppContext::of(main).instance(), &main);
}

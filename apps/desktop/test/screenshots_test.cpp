#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/test/app_test_support.h"
#include "packages/common/widgets/toast_notification.h"

#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;

namespace {

// Saves the window when QV_SCREENSHOT_DIR names a folder.
void save(QWidget *window, const char *name)
{
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!folder.isEmpty()) {
        window->grab().save(folder + QStringLiteral("/%1.png").arg(QLatin1StringView(name)));
    }
}

bool inside(const QWidget *child, const QWidget *area)
{
    const QRect box(child->mapTo(area->window(), QPoint(0, 0)), child->size());
    const QRect bounds(area->mapTo(area->window(), QPoint(0, 0)), area->size());
    return bounds.contains(box);
}

} // namespace

TEST(Screens, LoginViewWideAndNarrow)
{
    TestApp app;
    FakeIdentity::answer(app.identity->initializeCalls, false);
    ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; }));
    test::pumpPending();
    QWidget *window = app.provider->window();
    auto *content = app.find<QWidget>("LoginContent");
    for (const char *name : {"LoginButton", "LoginTitle", "LegalWidget", "LegalCookieLink"}) {
        EXPECT_TRUE(inside(app.find<QWidget>(name), content)) << name;
    }
    save(window, "login_view");

    QTest::mouseClick(app.find<QPushButton>("LoginButton"), Qt::LeftButton);
    test::pumpPending();
    EXPECT_TRUE(inside(app.find<QWidget>("LoginCancelButton"), content));
    save(window, "login_view_logging_in");

    window->setMinimumSize(0, 0);
    window->resize(640, 600);
    test::pumpPending();
    for (const char *name : {"LoginButton", "LegalWidget", "LegalCookieLink"}) {
        EXPECT_TRUE(inside(app.find<QWidget>(name), content)) << name;
    }
    save(window, "login_view_narrow");

    // The login ends, so no task is left waiting on the fake identity when the app goes.
    FakeIdentity::answer(app.identity->loginCalls, false);
}

TEST(Screens, MainScaffoldWithAToastAndTheSettingsDialog)
{
    TestApp app;
    FakeIdentity::answer(app.identity->initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; }));
    test::pumpPending();
    auto *view = app.find<MainScaffoldView>("MainScaffoldView");
    for (const char *name : {"SidebarItemDictation", "SidebarItemDictionary", "SidebarItemTextSnippets", "SidebarItemSettings"}) {
        auto *item = view->findChild<SidebarItem *>(QString::fromLatin1(name));
        EXPECT_TRUE(inside(item, view->findChild<QWidget *>(QStringLiteral("MainScaffoldSidebar")))) << name;
    }
    save(app.provider->window(), "main_scaffold");

    showToastNotification(view, QStringLiteral("Your text snippets could not be saved."));
    test::pumpPending();
    save(app.provider->window(), "main_scaffold_toast");

    QTest::mouseClick(view->findChild<QWidget *>(QStringLiteral("SidebarItemSettings")), Qt::LeftButton);
    QWidget *dialog = nullptr;
    ASSERT_TRUE(test::pumpUntil([&] {
        dialog = app.provider->window()->findChild<QWidget *>(QStringLiteral("SettingsDialog"));
        return dialog && dialog->isVisible();
    }));
    test::pumpPending(20);
    // The dialog is a window of its own over the main one: the two as the user sees them.
    QPixmap picture = app.provider->window()->grab();
    QPainter(&picture).drawPixmap(dialog->mapTo(dialog->window(), QPoint()), dialog->grab());
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!folder.isEmpty()) {
        picture.save(folder + QStringLiteral("/settings_dialog.png"));
    }
}

// Signed in, the settings not yet loaded: the settings gate's spinner page fills the window.
TEST(Screens, SettingsGateWaitingForTheSettings)
{
    TestApp app([](AppContext &c) { return defaultSignedInChain(c); });
    FakeIdentity::answer(app.identity->initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return app.find<QWidget>("SettingsGate") != nullptr; }));
    test::pumpPending();
    QWidget *window = app.provider->window();
    QWidget *page = app.find<QWidget>("SettingsGate")->findChild<QWidget *>(QStringLiteral("LoadingView"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->size(), app.find<QWidget>("SettingsGate")->size());
    EXPECT_GE(page->width(), window->width() - 1);
    save(window, "settings_gate_waiting");
}

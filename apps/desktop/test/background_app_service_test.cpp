#include "apps/desktop/services/background_app_service.h"
#include "apps/desktop/services/window_manager.h"
#include "apps/desktop/test/app_test_support.h"
#include "packages/common/widgets/dimmed_dialog.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;

namespace {

struct Background {
    explicit Background(bool trayAvailable = true)
    {
        tray.available = trayAvailable;
        manager.setMinimumSize(QSize(400, 300));
        manager.setSize(QSize(400, 300));
        window.show();
        service.initialize();
    }
    QMainWindow window;
    WindowManager manager{&window};
    FakeTray tray;
    QStringList exits;
    BackgroundAppService service{manager, tray, {QStringLiteral("Open quorvane"), QStringLiteral("Quit quorvane")},
                                 [this](int status) { *tray.log << QStringLiteral("exit %1").arg(status); }};
};

} // namespace

TEST(BackgroundAppService, SetsUpTheTrayIconTooltipAndTwoItemMenu)
{
    Background b;
    EXPECT_EQ(b.tray.calls, (QStringList{"icon :/assets/images/tray_icon.png 1 18", "tooltip quorvane."}));
    ASSERT_EQ(b.tray.menu.size(), 2u);
    EXPECT_EQ(b.tray.menu[0].key, QStringLiteral("open"));
    EXPECT_EQ(b.tray.menu[0].label, QStringLiteral("Open quorvane"));
    EXPECT_EQ(b.tray.menu[1].key, QStringLiteral("quit"));
    EXPECT_NE(b.tray.menu[0].id, b.tray.menu[1].id);
    EXPECT_FALSE(QPixmap(QString::fromLatin1(BackgroundAppService::kTrayIconAsset)).isNull());
}

TEST(BackgroundAppService, CloseHidesTheOpenItemShowsAgainAndAClickOnlyOpensTheMenu)
{
    Background b;
    b.window.close();
    EXPECT_FALSE(b.window.isVisible());

    b.tray.listener(TrayEvent{TrayEvent::Kind::leftMouseDown, {}});
    b.tray.listener(TrayEvent{TrayEvent::Kind::leftMouseUp, {}});
    b.tray.listener(TrayEvent{TrayEvent::Kind::rightMouseDown, {}});
    EXPECT_EQ(b.tray.menuPopUps, 2);
    EXPECT_FALSE(b.window.isVisible()) << "a click on the icon opens the menu, not the window";

    b.tray.listener(TrayEvent{TrayEvent::Kind::menuItemClick, QStringLiteral("no-such-item")});
    EXPECT_FALSE(b.window.isVisible());

    b.tray.click(QStringLiteral("open"));
    EXPECT_TRUE(b.window.isVisible());

    b.window.showMinimized();
    b.tray.click(QStringLiteral("open"));
    EXPECT_FALSE(b.window.isMinimized());
    EXPECT_TRUE(b.window.isVisible());
    EXPECT_TRUE(b.tray.log->isEmpty());
}

TEST(BackgroundAppService, QuitRemovesTheTrayIconThenEndsTheProcessWithZero)
{
    Background b;
    b.window.close();
    b.tray.click(QStringLiteral("quit"));
    EXPECT_EQ(*b.tray.log, (QStringList{"tray removed", "exit 0"}));
}

TEST(BackgroundAppService, WithoutATrayCloseOnlyMinimises)
{
    Background b;
    b.tray.available = false;
    b.window.close();
    EXPECT_TRUE(b.window.isVisible());
    EXPECT_TRUE(b.window.isMinimized());
}

TEST(BackgroundAppService, WithATrayTheWindowHasNoMenu)
{
    Background b;
    EXPECT_EQ(b.window.menuWidget(), nullptr);
}

// Without a tray the tray menu's Quit is on the window, in the tray's words, and does
// what the tray's does; the content keeps the size it was given below the bar.
TEST(BackgroundAppService, WithoutATrayTheWindowOffersTheTrayMenusQuit)
{
    Background b(false);
    auto *bar = b.window.findChild<QMenuBar *>(QStringLiteral("WindowMenuBar"));
    ASSERT_NE(bar, nullptr);
    auto *quit = b.window.findChild<QAction *>(QStringLiteral("WindowMenuItem_quit"));
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->text(), QStringLiteral("Quit quorvane"));
    EXPECT_EQ(b.window.findChildren<QAction *>(QStringLiteral("WindowMenuItem_open")).size(), 0);
    const int barHeight = bar->sizeHint().height();
    EXPECT_GT(barHeight, 0);
    EXPECT_EQ(b.window.minimumSize(), QSize(400, 300 + barHeight));
    EXPECT_EQ(b.window.size(), QSize(400, 300 + barHeight));

    b.window.close();
    EXPECT_TRUE(b.window.isMinimized());
    EXPECT_TRUE(b.tray.log->isEmpty());
    quit->trigger();
    EXPECT_EQ(*b.tray.log, (QStringList{"tray removed", "exit 0"}));
}

namespace {

// A dialog drawn over the window, as the update's download dialog is.
class CoveringDialog final : public DimmedDialog {
public:
    using DimmedDialog::DimmedDialog;
    QRect cardGeometry() const override { return rect().adjusted(40, 40, -40, -40); }

protected:
    void placeCard() override {}
};

} // namespace

// The menu bar's Quit answers Ctrl+Q, also while a modal dialog covers the bar (during a
// download, say): without a tray nothing else could end quorvane then.
TEST(BackgroundAppService, WithoutATrayCtrlQQuitsAlsoUnderADialog)
{
    Background b(false);
    auto *quit = b.window.findChild<QAction *>(QStringLiteral("WindowMenuItem_quit"));
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    auto *dialog = new CoveringDialog(&b.window);
    dialog->open();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    QTest::keyClick(dialog, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(*b.tray.log, (QStringList{"tray removed", "exit 0"}));
    delete dialog;
}

// The application quitting closes its windows first; closing to the tray must not stop it.
TEST(WindowManager, QuittingTheApplicationClosesThroughThePreventedClose)
{
    QWidget window;
    window.show();
    WindowManager manager(&window);
    manager.setPreventClose(true);
    int userCloses = 0;
    manager.setCloseListener([&] { ++userCloses; });
    EXPECT_FALSE(window.close());
    EXPECT_EQ(userCloses, 1);

    QEvent quit(QEvent::Quit);
    manager.eventFilter(QCoreApplication::instance(), &quit);
    EXPECT_TRUE(window.close());
    EXPECT_EQ(userCloses, 1);
}

#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "packages/common/features/settings/settings_gate_cubit.h"
#include "apps/desktop/services/frame_services.h"
#include "apps/desktop/test/app_test_support.h"
#include "packages/common/utils/value_notifier.h"
#include "packages/localization/locale_settings.h"
#include "packages/common/widgets/toast_notification.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;

namespace {

// Saves the picture when QV_SCREENSHOT_DIR names a folder.
void save(const QImage &picture, const QString &name)
{
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!folder.isEmpty()) {
        picture.save(folder + QStringLiteral("/%1.png").arg(name));
    }
}

void save(QWidget *window, const QString &name)
{
    save(window->grab().toImage(), name);
}

bool inside(const QWidget *child, const QWidget *area)
{
    const QRect box(child->mapTo(area->window(), QPoint(0, 0)), child->size());
    const QRect bounds(area->mapTo(area->window(), QPoint(0, 0)), area->size());
    return bounds.contains(box);
}

// What the window shows on the screen: the offscreen platform hands out its backing store,
// which keeps whatever was last painted, while grab() paints the widgets anew.
QImage onScreen(QWidget *window)
{
    return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

QImage painted(QWidget *window)
{
    return window->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The pixels of `area` that differ between the two pictures.
int differing(const QImage &a, const QImage &b, QRect area)
{
    area &= a.rect() & b.rect();
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += a.pixel(x, y) != b.pixel(x, y);
        }
    }
    return count;
}

// The height of the inked rows of `area` (pixels darker than mid grey), 0 when none.
// Rows inked across most of the width are an underline, not letters, and do not count.
int inkHeight(const QImage &picture, QRect area)
{
    area &= picture.rect();
    int top = -1;
    int bottom = -1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int dark = 0;
        for (int x = area.left(); x <= area.right(); ++x) {
            dark += qGray(picture.pixel(x, y)) < 128;
        }
        if (dark > 0 && dark < area.width() * 6 / 10) {
            top = top < 0 ? y : top;
            bottom = y;
        }
    }
    return top < 0 ? 0 : bottom - top + 1;
}

QRect boxIn(const QWidget *child, const QWidget *window)
{
    return QRect(child->mapTo(window, QPoint(0, 0)), child->size());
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
    save(window, QStringLiteral("login_view"));

    QTest::mouseClick(app.find<QPushButton>("LoginButton"), Qt::LeftButton);
    test::pumpPending();
    EXPECT_TRUE(inside(app.find<QWidget>("LoginCancelButton"), content));
    save(window, QStringLiteral("login_view_logging_in"));

    window->setMinimumSize(0, 0);
    window->resize(640, 600);
    test::pumpPending();
    for (const char *name : {"LoginButton", "LegalWidget", "LegalCookieLink"}) {
        EXPECT_TRUE(inside(app.find<QWidget>(name), content)) << name;
    }
    save(window, QStringLiteral("login_view_narrow"));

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
    save(app.provider->window(), QStringLiteral("main_scaffold"));

    showToastNotification(view, QStringLiteral("Your text snippets could not be saved."));
    test::pumpPending();
    save(app.provider->window(), QStringLiteral("main_scaffold_toast"));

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
    save(picture.toImage(), QStringLiteral("settings_dialog"));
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
    save(window, QStringLiteral("settings_gate_waiting"));
}

// The legal links under the wordmark at the window's first size, in every language:
// letters tall enough to read, each link whole, none over another.
TEST(Screens, TheLegalLinksStayReadableInEveryLanguage)
{
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        TestApp app;
        test::runTask(app.test.context().localeSettings().setLocale(language));
        FakeIdentity::answer(app.identity->initializeCalls, false);
        ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; }));
        test::pumpPending(20);
        QWidget *window = app.provider->window();
        ASSERT_EQ(window->size(), QSize(1000, 700));
        const QImage shown = onScreen(window);
        const QRect content = boxIn(app.find<QWidget>("LoginContent"), window);
        QList<QRect> boxes;
        for (const char *name : {"LegalPrivacyLink", "LegalTermsLink", "LegalImprintLink", "LegalCookieLink"}) {
            auto *link = app.find<QLabel>(name);
            const QRect box = boxIn(link, window);
            EXPECT_TRUE(content.contains(box)) << name;
            EXPECT_GE(box.width(), link->sizeHint().width()) << name << " not cut";
            // Capitals and ascenders of a 10 px font stand 7 px or more.
            EXPECT_GE(inkHeight(shown, box), 7) << name;
            for (const QRect &other : std::as_const(boxes)) {
                EXPECT_FALSE(box.intersects(other)) << name;
            }
            boxes << box;
        }
        EXPECT_LT(boxIn(app.find<QWidget>("LegalWordmark"), window).bottom(), boxes.front().top());
        save(shown, QStringLiteral("login_legal_%1").arg(language.languageCode()));
    }
}

// The notice of a sign-in kept for this session only, on the login screen in every
// language: the card as tall as its wrapped text, and once it goes the login screen
// shows again where it stood, its shadow included.
TEST(Screens, TheLoginNoticeShowsItsWholeTextAndLeavesNothingBehind)
{
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        TestApp app;
        test::runTask(app.test.context().localeSettings().setLocale(language));
        FakeIdentity::answer(app.identity->initializeCalls, false);
        ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; }));
        QWidget *window = app.provider->window();
        app.test.context().frame().credentialsSessionOnly().setValue(true);
        ErrorToast *toast = nullptr;
        ASSERT_TRUE(test::pumpUntil([&] {
            toast = window->findChild<ErrorToast *>();
            return toast != nullptr;
        }));
        test::pumpPending(20);
        auto *title = toast->findChild<QLabel *>(QStringLiteral("ToastTitle"));
        EXPECT_GE(title->height(), title->heightForWidth(title->width())) << "every wrapped line";
        EXPECT_TRUE(window->rect().contains(boxIn(toast, window)));
        EXPECT_TRUE(toast->rect().contains(QRect(title->mapTo(toast, QPoint()), title->size())));
        // The text's lines are inked from its first line to its last.
        const QRect text = boxIn(title, window);
        const QImage shown = onScreen(window);
        EXPECT_GE(inkHeight(shown, text), text.height() - title->fontMetrics().lineSpacing())
            << "ink down to the last line";
        save(shown, QStringLiteral("login_notice_%1").arg(language.languageCode()));

        const QRect card = boxIn(toast, window).adjusted(-24, -24, 24, 24);
        app.test.clock->advance(ToastOverlay::kToastDuration);
        ASSERT_TRUE(test::pumpUntil([&] { return window->findChild<ErrorToast *>() == nullptr; }));
        test::pumpPending(20);
        const QImage after = onScreen(window);
        EXPECT_EQ(differing(after, painted(window), card), 0) << "the screen shows the login view where the card was";
        EXPECT_GT(differing(after, shown, card), 0) << "the card was there";
        save(after, QStringLiteral("login_notice_gone_%1").arg(language.languageCode()));
    }
}

// A session the back end ended: the login view says so, in every language, the notice
// whole between the title and the button.
TEST(Screens, TheSessionEndedNoticeShowsInEveryLanguage)
{
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        TestApp app;
        test::runTask(app.test.context().localeSettings().setLocale(language));
        FakeIdentity::answer(app.identity->initializeCalls, true);
        ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::signedIn; }));
        app.identity->invalidated.add({});
        ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; }));
        test::pumpPending(20);
        QWidget *window = app.provider->window();
        auto *notice = app.find<QLabel>("LoginSessionEndedNotice");
        ASSERT_TRUE(notice && notice->isVisible());
        const QRect content = boxIn(app.find<QWidget>("LoginContent"), window);
        const QRect box = boxIn(notice, window);
        EXPECT_TRUE(content.contains(box));
        EXPECT_GE(notice->height(), notice->heightForWidth(notice->width())) << "every wrapped line";
        EXPECT_LT(boxIn(app.find<QWidget>("LoginTitle"), window).bottom(), box.top());
        EXPECT_LT(box.bottom(), boxIn(app.find<QWidget>("LoginButton"), window).top());
        save(onScreen(window), QStringLiteral("login_session_ended_%1").arg(language.languageCode()));
    }
}

// Signed in, the settings could not be loaded in the gate's tries (here the cloud client
// is never configured): its page says so with "retry" and "sign out", in every language.
TEST(Screens, TheSettingsGateSaysItCouldNotLoadTheSettings)
{
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        TestApp app([](AppContext &c) { return defaultSignedInChain(c); });
        test::runTask(app.test.context().localeSettings().setLocale(language));
        FakeIdentity::answer(app.identity->initializeCalls, true);
        const auto failures = [&] { return app.test.reporter->origins.count(QStringLiteral("UserSettingsRepository")); };
        for (int attempt = 1; attempt <= SettingsGateCubit::kAttempts; ++attempt) {
            ASSERT_TRUE(test::pumpUntil([&] { return failures() == attempt; }));
            app.test.clock->advance(SettingsGateCubit::kRetryDelay);
        }
        ASSERT_TRUE(test::pumpUntil([&] { return app.find<QWidget>("SettingsGateFailed") != nullptr; }));
        test::pumpPending(20);
        QWidget *window = app.provider->window();
        for (const char *name : {"SettingsGateMessage", "SettingsGateRetryButton", "SettingsGateSignOutButton"}) {
            auto *widget = app.find<QWidget>(name);
            ASSERT_TRUE(widget && widget->isVisible()) << name;
            EXPECT_TRUE(window->rect().contains(boxIn(widget, window))) << name;
        }
        auto *message = app.find<QLabel>("SettingsGateMessage");
        EXPECT_GE(message->height(), message->heightForWidth(message->width())) << "every wrapped line";
        save(onScreen(window), QStringLiteral("settings_gate_failed_%1").arg(language.languageCode()));
    }
}

// The app's screens read over a real accessibility bus, as a screen reader reads them, in
// every language: each screen as the app composes it (the table the walk of Qt's tree
// goes through, apps/desktop/test/app_screens.h) runs as a program of its own (this test
// program started again) on the xcb platform with Qt's bridge on the bus, on the test's
// own X server and buses, and the test reads it from outside. Nothing that takes the focus
// or can be pressed is without a name, nothing that can be pressed is a filler, label or
// panel, the bus shows the same focus stops as Qt's tree, and a link pressed over the bus
// opens its page.

#include "apps/desktop/native/test/accessibility_reader.h"
#include "apps/desktop/native/test/x_session.h"
#include "apps/desktop/test/app_screens.h"
#include "packages/localization/locale_settings.h"
#include "platform/accessibility/real/atspi_replies.h"
#include "testkit/accessibility.h"
#include "testkit/strict.h"

#include <QApplication>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>

namespace {

using namespace std::chrono_literals;
using namespace qv;
namespace atspi = qv::platform::atspi;

// The bus's words for what a screen reader is told of an element.
constexpr int kStateFocusable = 11;
constexpr uint kRolePushButton = 43;
constexpr uint kRoleLink = 88;
// Roles that say nothing of what pressing does: filler, label, panel.
const std::set<uint> kMuteRoles{20, 29, 39};

bool gHaveDesktop = false;

// What takes the focus in the screen's windows, as Qt's tree names it, sorted.
QStringList focusableNow()
{
    QStringList names;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            names += test::focusableNames(window);
        }
    }
    names.sort();
    return names;
}

// The screen program: the screen `index` of the table in `language`. It says "shown" once
// the screen shows, then what takes the focus there ("focusable <names>", the names apart
// by a unit separator) whenever that changes (a list that fills later), and every page
// it opens ("opened <path>").
int showScreen(std::size_t index, const QString &language, int argc, char **argv)
{
    QApplication application(argc, argv);
    apptest::TestApp app;
    const std::optional<AppLocale> locale = AppLocale::fromLanguageCode(language);
    if (!locale || index >= apptest::appScreens().size()) {
        return 2;
    }
    test::runTask(app.test.context().localeSettings().setLocale(*locale));
    if (!apptest::appScreens()[index].show(app)) {
        return 3;
    }
    std::printf("shown\n");
    std::fflush(stdout);
    qsizetype told = 0;
    QStringList focusable;
    QTimer tell;
    QObject::connect(&tell, &QTimer::timeout, [&] {
        if (const QStringList now = focusableNow(); now != focusable) {
            focusable = now;
            std::printf("focusable %s\n", qPrintable(focusable.join(QChar(0x1f))));
        }
        for (; told < app.opened.size(); ++told) {
            std::printf("opened %s\n", qPrintable(app.opened[told].path()));
        }
        std::fflush(stdout);
    });
    tell.start(20);
    return application.exec();
}

class ScreenProgram {
public:
    ScreenProgram(std::size_t index, const QString &language)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The bridge joins the bus without asking whether a screen reader runs.
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--screen"), QString::number(index), language});
        _process.waitForStarted(30000);
    }
    ~ScreenProgram()
    {
        _process.kill();
        _process.waitForFinished(10000);
    }
    bool said(const QByteArray &text)
    {
        _output += _process.readAllStandardOutput();
        return _output.contains(text);
    }
    QStringList lines(const QByteArray &prefix)
    {
        said({});
        QStringList found;
        for (const QByteArray &line : _output.split('\n')) {
            if (line.startsWith(prefix)) {
                found << QString::fromUtf8(line.mid(prefix.size()));
            }
        }
        return found;
    }
    bool running() const { return _process.state() == QProcess::Running; }
    qint64 pid() const { return _process.processId(); }

private:
    QProcess _process;
    QByteArray _output;
};

// What the bus shows of one screen: the names of what takes the focus, sorted, and what a
// screen reader could not use.
struct BusView {
    QStringList focusable;
    QStringList faults;
};

BusView readOverTheBus(const AccessibilityReader &reader, const UiElement &app)
{
    BusView view;
    for (const UiElement &element : reader.showing(app)) {
        const bool focusable = atspi::hasState(element.states, kStateFocusable);
        const QStringList actions = reader.actionNames(element);
        const bool pressable = actions.contains(QStringLiteral("Press"), Qt::CaseInsensitive)
            || actions.contains(QStringLiteral("Toggle"), Qt::CaseInsensitive);
        if (focusable) {
            view.focusable << element.name;
        }
        if ((focusable || pressable) && element.name.trimmed().isEmpty()) {
            view.faults << QStringLiteral("no name: role %1").arg(element.role);
        }
        if (pressable && kMuteRoles.count(element.role)) {
            view.faults << QStringLiteral("%1: pressable with role %2").arg(element.name).arg(element.role);
        }
    }
    view.focusable.sort();
    return view;
}

TEST(ScreenReaderBus, EveryScreenInEveryLanguageReadsOnTheBusAsInQtsTree)
{
    if (!gHaveDesktop) {
        QV_SKIP_MISSING() << "no private X server and session buses (Xvfb, dbus-daemon, at-spi2-core)";
    }
    AccessibilityReader reader;
    ASSERT_TRUE(reader.connected()) << "the accessibility bus did not come up (at-spi2-core)";
    for (const AppLocale language : AppLocale::values) {
        for (std::size_t index = 0; index < apptest::appScreens().size(); ++index) {
            SCOPED_TRACE(apptest::appScreens()[index].name);
            SCOPED_TRACE(language.languageCode().toStdString());
            ScreenProgram screen(index, language.languageCode());
            ASSERT_TRUE(test::pumpUntil([&] { return screen.said("shown\n") || !screen.running(); }, 60s));
            ASSERT_TRUE(screen.running()) << "the screen did not show";
            std::optional<UiElement> app;
            ASSERT_TRUE(test::pumpUntil([&] { return (app = reader.application(screen.pid())).has_value(); }, 60s))
                << "the screen did not come up on the accessibility bus";
            // The screen and the bridge both show what comes later (a list filled once it is
            // read): read until the bus has what Qt's tree has now.
            const auto expectedNow = [&] {
                const QStringList told = screen.lines("focusable ");
                return told.isEmpty() ? QStringList() : told.last().split(QChar(0x1f));
            };
            QStringList expected;
            BusView seen;
            test::pumpUntil(
                [&] {
                    expected = expectedNow();
                    return !expected.isEmpty() && (seen = readOverTheBus(reader, *app)).focusable == expected;
                },
                30s);
            EXPECT_EQ(seen.focusable.join(u'|').toStdString(), expected.join(u'|').toStdString())
                << reader.describe(*app);
            EXPECT_EQ(seen.faults.join(u'|').toStdString(), "");
        }
    }
}

// A screen reader's press on a link of the login view opens its page, as Enter does; the
// stops are the button and the links, each with its role.
TEST(ScreenReaderBus, ALinkOfTheLoginViewPressedFromTheBusOpensItsPage)
{
    if (!gHaveDesktop) {
        QV_SKIP_MISSING() << "no private X server and session buses (Xvfb, dbus-daemon, at-spi2-core)";
    }
    AccessibilityReader reader;
    ASSERT_TRUE(reader.connected()) << "the accessibility bus did not come up (at-spi2-core)";
    ScreenProgram screen(0, QStringLiteral("en"));
    ASSERT_TRUE(test::pumpUntil([&] { return screen.said("shown\n"); }, 60s)) << "the login view did not show";
    std::optional<UiElement> app;
    ASSERT_TRUE(test::pumpUntil([&] { return (app = reader.application(screen.pid())).has_value(); }, 60s));
    std::vector<std::pair<QString, uint>> stops;
    std::optional<UiElement> privacy;
    const std::vector<std::pair<QString, uint>> expected{{QStringLiteral("Log in"), kRolePushButton},
                                                         {QStringLiteral("Privacy Policy"), kRoleLink},
                                                         {QStringLiteral("Terms and Conditions"), kRoleLink},
                                                         {QStringLiteral("Imprint"), kRoleLink},
                                                         {QStringLiteral("Cookie Policy"), kRoleLink}};
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            stops.clear();
            for (const UiElement &element : reader.showing(*app)) {
                if (atspi::hasState(element.states, kStateFocusable)) {
                    stops.emplace_back(element.name, element.role);
                    if (element.name == QStringLiteral("Privacy Policy")) {
                        privacy = element;
                    }
                }
            }
            return stops == expected;
        },
        30s))
        << reader.describe(*app);
    ASSERT_TRUE(reader.press(*privacy));
    EXPECT_TRUE(test::pumpUntil([&] { return screen.said("opened /data-privacy-apps\n"); }, 30s));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 3 && std::strcmp(argv[1], "--screen") == 0) {
        return showScreen(std::stoul(argv[2]), QString::fromLatin1(argv[3]), argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const qv::test::PrivateDesktop session;
    gHaveDesktop = session.hasDisplay() && !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}

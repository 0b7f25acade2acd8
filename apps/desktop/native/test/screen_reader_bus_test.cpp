// The login view read over a real accessibility bus, as a screen reader reads it: the app
// as it composes its screens (this program started again as the screen, on the xcb
// platform with Qt's bridge to the bus) on the test's own X server and buses, read by the
// test from outside. The bus shows the same focus stops, names and roles as Qt's tree,
// which the walk over every screen reads (apps/desktop/test/accessibility_test.cpp), and
// a link pressed over the bus opens its page.

#include "apps/desktop/native/test/accessibility_reader.h"
#include "apps/desktop/native/test/x_session.h"
#include "apps/desktop/test/app_test_support.h"
#include "platform/accessibility/real/atspi_replies.h"
#include "testkit/accessibility.h"
#include "testkit/strict.h"

#include <QApplication>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using namespace qv;
namespace atspi = qv::platform::atspi;

// The bus's words for the states and roles the screen's stops have.
constexpr int kStateFocusable = 11;
const std::map<QString, uint> kBusRoles{{QStringLiteral("push button"), 43}, {QStringLiteral("link"), 88},
                                        {QStringLiteral("page tab"), 37}, {QStringLiteral("check box"), 7},
                                        {QStringLiteral("text"), 61}};
// Roles that say nothing of what pressing does: filler, label, panel.
const std::set<uint> kMuteRoles{20, 29, 39};

bool gHaveDesktop = false;

// The screen: the login view as the app builds it, its Tab stops as Qt's tree reads them
// on the first lines ("stop <name>|<role>"), then "shown", then every page it opens.
int showLoginView(int argc, char **argv)
{
    QApplication application(argc, argv);
    apptest::TestApp app;
    apptest::FakeIdentity::answer(app.identity->initializeCalls, false);
    if (!test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; })
        || !test::activate(app.provider->window())) {
        return 2;
    }
    test::pumpUntil([] { return test::focusName() == QStringLiteral("LoginButton"); });
    for (QWidget *stop : test::tabRound()) {
        QAccessibleInterface *object = QAccessible::queryAccessibleInterface(stop);
        std::printf("stop %s|%s\n", qPrintable(object->text(QAccessible::Name)), qPrintable(test::roleName(object->role())));
    }
    std::printf("shown\n");
    std::fflush(stdout);
    qsizetype told = 0;
    QTimer opened;
    QObject::connect(&opened, &QTimer::timeout, [&] {
        for (; told < app.opened.size(); ++told) {
            std::printf("opened %s\n", qPrintable(app.opened[told].path()));
            std::fflush(stdout);
        }
    });
    opened.start(20);
    return application.exec();
}

class ScreenProgram {
public:
    ScreenProgram()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The bridge joins the bus without asking whether a screen reader runs.
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--login-view")});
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
    qint64 pid() const { return _process.processId(); }

private:
    QProcess _process;
    QByteArray _output;
};

TEST(ScreenReaderBus, TheLoginViewShowsTheSameStopsOnTheBusAndItsLinksPressFromThere)
{
    if (!gHaveDesktop) {
        QV_SKIP_MISSING() << "no private X server and session buses (Xvfb, dbus-daemon, at-spi2-core)";
    }
    AccessibilityReader reader;
    ASSERT_TRUE(reader.connected()) << "the accessibility bus did not come up (at-spi2-core)";
    ScreenProgram screen;
    ASSERT_TRUE(test::pumpUntil([&] { return screen.said("shown\n"); }, 60s)) << "the login view did not show";
    std::optional<UiElement> app;
    ASSERT_TRUE(test::pumpUntil([&] { return (app = reader.application(screen.pid())).has_value(); }, 60s))
        << "the screen did not come up on the accessibility bus";

    // The stops as Qt's tree has them, in the bus's words.
    std::vector<std::pair<QString, uint>> expected;
    for (const QString &stop : screen.lines("stop ")) {
        const QString name = stop.section(u'|', 0, 0);
        const QString role = stop.section(u'|', 1);
        ASSERT_TRUE(kBusRoles.count(role)) << role.toStdString();
        expected.emplace_back(name, kBusRoles.at(role));
    }
    ASSERT_EQ(expected.size(), 5u) << "Log in and the four legal links";

    std::vector<std::pair<QString, uint>> focusable;
    std::optional<UiElement> privacy;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            focusable.clear();
            for (const UiElement &element : reader.showing(*app)) {
                if (atspi::hasState(element.states, kStateFocusable)) {
                    focusable.emplace_back(element.name, element.role);
                    if (element.name == expected[1].first) {
                        privacy = element;
                    }
                }
            }
            return focusable == expected;
        },
        30s))
        << reader.describe(*app);
    for (const auto &[name, role] : focusable) {
        EXPECT_FALSE(name.trimmed().isEmpty());
        EXPECT_FALSE(kMuteRoles.count(role)) << name.toStdString() << " " << role;
    }

    // A screen reader's press on a link opens its page, as Enter does.
    ASSERT_TRUE(privacy);
    ASSERT_TRUE(reader.press(*privacy));
    EXPECT_TRUE(test::pumpUntil([&] { return screen.said("opened /data-privacy-apps\n"); }, 30s));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--login-view") == 0) {
        return showLoginView(argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const qv::test::PrivateDesktop session;
    gHaveDesktop = session.hasDisplay() && !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}

// Dictation on a Wayland desktop as a user has it (sway_desktop.h): sway run headless with
// Xwayland, a session bus and an accessibility bus of the test's own; quorvane started
// with no platform chosen while Qt's Wayland platform is installed (where it once took
// that platform, wrote a clipboard its X paste keystroke never read, and pasted the
// user's old clipboard), signed in. The user's keys go through the compositor's virtual
// keyboard, as a keyboard's would.
//
// Each row is an application and the way the user dictates into it: a native GTK 4 field
// (gnome-text-editor) and a native Qt field (featherpad on Qt's Wayland platform) through
// the desktop shortcut's `quorvane --push-to-talk press` and `release`; an X field
// (mousepad on Xwayland) with the held keys, Control and Super; a password field (zenity
// on Wayland), which gets neither a copy nor an insert. What counts is read back from the
// application itself; after the dictation the user types a letter, which must land behind
// the text (the focus stayed); and the user's clipboard, USERCLIP-WL, is the clipboard
// again and never in the field.

#include "apps/desktop/native/test/sway_desktop.h"
#include "apps/desktop/native/test/x_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace qv::test::sway;
using qv::test::pumpUntil;

Desktop *gDesktop = nullptr;

// An application with a field that has the focus once it shows.
struct Application {
    QString program;
    QStringList arguments;
    // Its toolkit's platform: "GDK_BACKEND=wayland" and the like.
    QStringList platform;
};

enum class Gesture {
    // The desktop's shortcut runs `quorvane --push-to-talk press`, then `release`.
    command,
    // Control and Super held through the compositor.
    heldKeys,
};

struct Row {
    const char *name;
    Application application;
    Gesture gesture;
    // The field's text afterwards, the user's letter included.
    QString result;
    // zenity hands its entry out on Return instead of keeping it on the bus.
    bool printsEntry = false;
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

std::vector<Row> table()
{
    return {
        {"gtk4_native_field_by_command",
         {QStringLiteral("gnome-text-editor"), {QStringLiteral("--standalone")},
          {QStringLiteral("GDK_BACKEND=wayland")}},
         Gesture::command, kTranscript + kLetter},
        {"qt_native_field_by_command",
         {QStringLiteral("featherpad"), {}, {QStringLiteral("QT_QPA_PLATFORM=wayland")}},
         Gesture::command, kTranscript + kLetter},
        {"x_field_by_held_keys",
         {QStringLiteral("mousepad"), {}, {QStringLiteral("GDK_BACKEND=x11")}},
         Gesture::heldKeys, kTranscript + kLetter},
        {"password_field_by_command",
         {QStringLiteral("zenity"), {QStringLiteral("--password")}, {QStringLiteral("GDK_BACKEND=wayland")}},
         Gesture::command, kLetter, true},
    };
}

class SwayApplications : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        if (!gDesktop || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QV_SKIP_MISSING() << "no private session bus (dbus-daemon, at-spi2-core)";
        }
        ASSERT_TRUE(gDesktop->sway.running()) << "sway with Xwayland did not start (scripts/setup --tests installs it):\n"
                                              << gDesktop->sway.said();
        ASSERT_TRUE(gDesktop->keyboard.usable()) << "the virtual keyboard did not connect";
        ASSERT_EQ(gDesktop->home.browserFailure, "");
        if (gDesktop->quorvaneFailure == "not started") {
            gDesktop->quorvaneFailure = startQuorvane(*gDesktop);
        }
        ASSERT_EQ(gDesktop->quorvaneFailure, "");
    }

    // The desktop's shortcut as the user set it up: the command, run once.
    void command(const char *action)
    {
        QProcess run;
        run.setProcessEnvironment(gDesktop->home.environment);
        run.start(QStringLiteral(BUILD_FOLDER "/bin/quorvane"), {QStringLiteral("--push-to-talk"), QString::fromLatin1(action)});
        ASSERT_TRUE(run.waitForFinished(30000));
        EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    }
};

TEST_P(SwayApplications, TheFieldGetsTheTranscriptOrNothingAndTheClipboardIsTheUsers)
{
    const Row &row = GetParam();
    Desktop &desktop = *gDesktop;
    Program &quorvane = desktop.quorvane;
    const qsizetype from = quorvane.output().size();
    const auto logOfTheRow = [&] { return "quorvane said:\n" + quorvane.output().mid(from).toStdString(); };

    QProcessEnvironment environment = desktop.home.environment;
    for (const QString &setting : row.application.platform) {
        environment.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
    }
    Program app;
    app.start(row.application.program, row.application.arguments, environment);
    ASSERT_TRUE(pumpUntil([&] { return desktop.sway.showsWindowOf(app.pid(), environment) || !app.running(); }, kLimit)
                && app.running())
        << row.application.program.toStdString() << " showed no window:\n" << app.output().toStdString();
    std::optional<UiElement> onBus;
    ASSERT_TRUE(pumpUntil([&] { return (onBus = desktop.reader.application(app.pid())).has_value(); }, kLimit))
        << row.application.program.toStdString() << " did not come up on the accessibility bus";
    desktop.sway.focus(app.pid(), environment);
    // The user's clipboard, on the Wayland seat (Xwayland's windows see it too).
    runTool(QStringLiteral("wl-copy"), {kUsersClipboard}, environment);
    ASSERT_EQ(runTool(QStringLiteral("wl-paste"), {QStringLiteral("-n")}, environment), kUsersClipboard);
    if (!row.printsEntry) {
        ASSERT_TRUE(pumpUntil([&] { return desktop.reader.focusedText(*onBus).has_value(); }, kLimit))
            << "no focused field in " << desktop.reader.describe(*onBus);
    }

    switch (row.gesture) {
    case Gesture::command:
        command("press");
        break;
    case Gesture::heldKeys:
        ASSERT_TRUE(desktop.keyboard.send(QStringLiteral("down Control_L")));
        ASSERT_TRUE(desktop.keyboard.send(QStringLiteral("down Super_L")));
        break;
    }
    pumpUntil([&] { return logged(quorvane, "dictation_started", from) || !quorvane.running(); }, kLimit);
    QElapsedTimer held;
    held.start();
    pumpUntil([&] { return held.elapsed() >= kHold.count(); }, kLimit);
    const qsizetype ending = quorvane.output().size();
    switch (row.gesture) {
    case Gesture::command:
        command("release");
        break;
    case Gesture::heldKeys:
        ASSERT_TRUE(desktop.keyboard.send(QStringLiteral("up Super_L")));
        ASSERT_TRUE(desktop.keyboard.send(QStringLiteral("up Control_L")));
        break;
    }
    ASSERT_TRUE(pumpUntil([&] { return dictationEnded(quorvane, ending) || !quorvane.running(); }, kLimit)
                && quorvane.running())
        << "the dictation did not end:\n" << logOfTheRow();

    // The user goes on typing where the text went.
    ASSERT_TRUE(desktop.keyboard.send(QStringLiteral("type ") + kLetter));
    QString text;
    if (row.printsEntry) {
        ASSERT_TRUE(desktop.keyboard.send(QStringLiteral("down Return")));
        ASSERT_TRUE(desktop.keyboard.send(QStringLiteral("up Return")));
        pumpUntil([&] { return !app.running(); }, kLimit);
        // Its last line; the toolkit's warnings come before.
        text = QString::fromUtf8(app.output()).trimmed().section(u'\n', -1);
    } else {
        pumpUntil([&] { return (text = desktop.reader.focusedText(*onBus).value_or(QString())) == row.result; }, kLimit);
    }
    EXPECT_EQ(text.toStdString(), row.result.toStdString());
    EXPECT_FALSE(text.contains(kUsersClipboard)) << "the user's old clipboard went into the field";
    QString clipboard;
    pumpUntil([&] {
        return (clipboard = runTool(QStringLiteral("wl-paste"), {QStringLiteral("-n")}, environment)) == kUsersClipboard;
    }, kLimit);
    EXPECT_EQ(clipboard.toStdString(), kUsersClipboard.toStdString());
    if (HasFailure()) {
        ADD_FAILURE() << logOfTheRow();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SwayApplications, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The test reads and clicks over the buses and the X display; it shows nothing itself.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    QCoreApplication app(argc, argv);
    std::unique_ptr<qv::test::SessionBuses> buses;
    std::unique_ptr<Desktop> desktop;
    if (!GTEST_FLAG_GET(list_tests)) {
        buses = std::make_unique<qv::test::SessionBuses>();
        if (!buses->running()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        desktop = std::make_unique<Desktop>();
        // The test's own X clients (its pointer) go to sway's Xwayland.
        ::setenv("DISPLAY", qPrintable(desktop->sway.display), 1);
        gDesktop = desktop.get();
    }
    const int status = RUN_ALL_TESTS();
    gDesktop = nullptr;
    desktop.reset();
    return status;
}

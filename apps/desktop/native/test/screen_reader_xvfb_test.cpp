// A screen reader started after quorvane: the real program on the test's own Xvfb and
// session buses, the desktop's accessibility off when it starts; then the switch a
// screen reader turns on (Orca sets ScreenReaderEnabled, the desktop's accessibility
// setting IsEnabled) flips on the session's org.a11y.Bus, and quorvane's screen must be
// readable on the accessibility bus as a screen reader reads it.

#include "apps/desktop/native/test/accessibility_reader.h"
#include "apps/desktop/native/test/user_session_environment.h"
#include "apps/desktop/native/test/x_session.h"
#include "testkit/testkit.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qv::test::pumpUntil;

namespace {

const QString kStatusInterface = QStringLiteral("org.a11y.Status");
const QStringList kSwitches{QStringLiteral("IsEnabled"), QStringLiteral("ScreenReaderEnabled")};

// The session bus's org.a11y.Bus, on a connection of the test's own.
class DesktopAccessibility {
public:
    DesktopAccessibility()
        : _bus(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), kConnection))
    {
    }
    ~DesktopAccessibility() { QDBusConnection::disconnectFromBus(kConnection); }

    // What a screen reader does when it starts (Orca: ScreenReaderEnabled), or the
    // desktop's accessibility setting (IsEnabled). Empty when the bus took it.
    std::string set(const QString &name, bool on)
    {
        QDBusMessage set = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Set"));
        set.setArguments({kStatusInterface, name, QVariant::fromValue(QDBusVariant(on))});
        const QDBusMessage reply = _bus.call(set, QDBus::Block, 10000);
        return reply.type() == QDBusMessage::ReplyMessage ? std::string() : reply.errorMessage().toStdString();
    }
    // Whether the session's launcher has taken its name. Asking org.a11y.Bus itself before
    // would start a second launcher, with a bus of its own, beside the session's.
    bool launched() { return _bus.interface()->isServiceRegistered(kService).value(); }
    std::optional<bool> get(const QString &name)
    {
        QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
        get.setArguments({kStatusInterface, name});
        const QDBusMessage reply = _bus.call(get, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return std::nullopt;
        }
        return reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
    }

private:
    static inline const QString kConnection = QStringLiteral("test-desktop-accessibility");
    static inline const QString kService = QStringLiteral("org.a11y.Bus");
    static inline const QString kPath = QStringLiteral("/org/a11y/bus");
    static inline const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
    QDBusConnection _bus;
};

class ScreenReaderStartedLater : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QV_SKIP_MISSING() << "no X server (Xvfb) or session bus (dbus-daemon, at-spi2-core) to run on";
        }
        ASSERT_TRUE(home.isValid());
        // The desktop's accessibility is off, as it is for most users.
        ASSERT_TRUE(pumpUntil([&] { return accessibility.launched(); }, 30s)) << "no org.a11y.Bus on the session bus";
    }
    void TearDown() override
    {
        if (quorvane.state() != QProcess::NotRunning) {
            quorvane.terminate();
            if (!quorvane.waitForFinished(30000)) {
                quorvane.kill();
                quorvane.waitForFinished(10000);
            }
        }
        for (const QString &name : kSwitches) {
            accessibility.set(name, false);
        }
    }

    // quorvane as the session starts it, with the desktop's accessibility off (as it is
    // for most users): nothing asks Qt to join the bus, no back end.
    void start()
    {
        // A screen reader's switch turns the other one on too; both go off.
        for (const QString &name : kSwitches) {
            ASSERT_EQ(accessibility.set(name, false), "");
            ASSERT_EQ(accessibility.get(name), std::optional<bool>(false)) << name.toStdString();
        }
        _said.clear();
        QProcessEnvironment environment = qv::test::userSessionEnvironment(home.path());
        environment.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
        environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        QTcpServer unused;
        unused.listen(QHostAddress::LocalHost, 0);
        environment.insert(QStringLiteral("DEVCLOUD_PORT"), QString::number(unused.serverPort()));
        quorvane.setProcessEnvironment(environment);
        quorvane.setProcessChannelMode(QProcess::MergedChannels);
        quorvane.start(QStringLiteral(QUORVANE_BINARY), {});
        ASSERT_TRUE(quorvane.waitForStarted(10000));
        ASSERT_TRUE(pumpUntil([&] { return said().contains("MainWindow: shown"); }, 120s)) << said().toStdString();
    }
    QByteArray said()
    {
        _said += quorvane.readAll();
        return _said;
    }

    QTemporaryDir home;
    DesktopAccessibility accessibility;
    QProcess quorvane;

private:
    QByteArray _said;
};

// What xprop says of the root window's AT_SPI_BUS: empty when it names a bus.
std::string rootWindowNamesTheBus()
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("AT_SPI_BUS")});
    if (!xprop.waitForFinished(30000)) {
        return "xprop did not answer (scripts/setup --tests installs x11-utils)";
    }
    const QByteArray said = xprop.readAll();
    return said.contains("unix:") ? std::string() : "the root window names no bus: " + said.toStdString();
}

// Empty once the root window names no bus any more; else what went wrong.
std::string removeTheBusFromTheRootWindow()
{
    const int status = QProcess::execute(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-remove"), QStringLiteral("AT_SPI_BUS")});
    if (status != 0) {
        return "xprop -remove failed with " + std::to_string(status);
    }
    return rootWindowNamesTheBus().empty() ? "AT_SPI_BUS is still on the root window" : "";
}

TEST_F(ScreenReaderStartedLater, FindsQuorvanesScreenOnTheBus)
{
    // The launcher names the accessibility bus on the X root window too (AT_SPI_BUS), where
    // Qt finds it at start; a desktop whose root window does not name it has Qt meet the
    // bus only through the switches.
    const struct {
        const char *what;
        QString switchName;
        bool namedOnTheRootWindow;
    } rows[] = {
        {"a screen reader started (Orca)", QStringLiteral("ScreenReaderEnabled"), true},
        {"the desktop's accessibility switched on", QStringLiteral("IsEnabled"), true},
        {"a screen reader started, no bus named on the root window", QStringLiteral("ScreenReaderEnabled"), false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.namedOnTheRootWindow) {
            // The launcher names it once its bus runs, a moment after it took its name.
            std::string named;
            ASSERT_TRUE(pumpUntil([&] { return (named = rootWindowNamesTheBus()).empty(); }, 30s)) << named;
        } else {
            ASSERT_EQ(removeTheBusFromTheRootWindow(), "");
        }
        ASSERT_NO_FATAL_FAILURE(start());
        const qint64 pid = quorvane.processId();
        AccessibilityReader reader;
        ASSERT_TRUE(reader.connected());
        // Off when quorvane started: it stays off the bus, costing nothing.
        EXPECT_FALSE(pumpUntil([&] { return reader.application(pid).has_value(); }, 3s))
            << "quorvane joined the bus with the desktop's accessibility off";

        ASSERT_EQ(accessibility.set(row.switchName, true), "");
        ASSERT_EQ(accessibility.get(row.switchName), std::optional<bool>(true));
        std::optional<UiElement> app;
        ASSERT_TRUE(pumpUntil([&] { return (app = reader.application(pid)).has_value(); }, 60s)) << said().toStdString();
        // The login view, as a screen reader reads it: its title and its button.
        std::optional<UiElement> login;
        ASSERT_TRUE(pumpUntil([&] { return (login = reader.find(*app, QStringLiteral("Log in"))).has_value(); }, 30s))
            << reader.describe(*app);
        EXPECT_TRUE(reader.find(*app, QStringLiteral("Get started.")).has_value()) << reader.describe(*app);
        EXPECT_TRUE(said().contains("Accessibility: following the desktop's accessibility switches"))
            << said().toStdString();
        EXPECT_TRUE(pumpUntil([&] { return said().contains("Accessibility: the desktop's accessibility switches changed ("); }, 30s))
            << said().toStdString();

        quorvane.terminate();
        ASSERT_TRUE(quorvane.waitForFinished(30000));
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The accessibility bus launcher keeps the switches in the desktop's settings; the
    // test's session bus starts no settings service, so they live in its memory.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    const qv::test::PrivateDesktop session;
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

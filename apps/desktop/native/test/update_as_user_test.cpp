// The whole local update as a user runs it: scripts/launch (what scripts/run does once the
// build is there) with QUORVANE_RUN_OFFER_UPDATE=1 lays out the 1.0.0 development bundle
// and devcloud's signed 1.0.1 feed; quorvane runs on a private X server. The test is the
// user: it reads and presses the app's own widgets over the desktop's accessibility bus
// (clicking through the X server's test extension where a widget offers no action),
// signs in on devcloud's login page the way the browser would, takes the offer with
// "Download and update" and "Restart", and finds the relaunched process running from the
// installed bundle, its settings showing the new version.

#include "apps/desktop/native/test/accessibility_reader.h"
#include "apps/desktop/native/test/x_session.h"
#include "apps/desktop/native/test/x_test_pointer.h"
#include "testkit/testkit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <signal.h>

namespace {

using namespace std::chrono_literals;
using qv::test::pumpUntil;

// The processes that run the executable at `path` now.
std::vector<qint64> processesRunning(const QString &path)
{
    std::vector<qint64> found;
    const QString wanted = QFileInfo(path).canonicalFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == wanted) {
            found.push_back(pid);
        }
    }
    return found;
}

QByteArray readWhole(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class UpdateAsAUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "no private X server and session bus (Xvfb, dbus-daemon, at-spi2-core)";
        }
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(reader.connected()) << "the accessibility bus did not come up";
        ASSERT_TRUE(pointer.usable()) << "the X server has no test extension";
    }

    void TearDown() override
    {
        // The relaunched app ends the run; the launch script then stops devcloud.
        for (qint64 pid : processesRunning(executable())) {
            ::kill(pid_t(pid), SIGTERM);
        }
        if (launch.state() != QProcess::NotRunning) {
            pumpUntil([&] { return launch.state() == QProcess::NotRunning; }, 60s);
        }
        if (launch.state() != QProcess::NotRunning) {
            ::kill(-pid_t(launch.processId()), SIGKILL);
            launch.waitForFinished(10000);
        }
    }

    QString runDirectory() const { return home.filePath(QStringLiteral("run")); }
    QString bundle() const { return runDirectory() + QStringLiteral("/Applications/Quorvane.app"); }
    QString executable() const { return bundle() + QStringLiteral("/Contents/MacOS/quorvane"); }
    QString said() const { return QString::fromUtf8(output); }

    // `offerUpdate`: devcloud serves 1.0.1 (QUORVANE_RUN_OFFER_UPDATE=1); else the default run.
    void startLaunchScript(bool offerUpdate = true)
    {
        const QString browserOpened = home.filePath(QStringLiteral("browser-opened"));
        const QString browser = home.filePath(QStringLiteral("browser"));
        QFile script(browser);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" >'%1.part' && mv '%1.part' '%1'\n")
                         .arg(browserOpened)
                         .toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString runtime = home.filePath(QStringLiteral("runtime"));
        ASSERT_TRUE(QDir().mkpath(runtime));
        QFile(runtime).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("BROWSER"), browser);
        // The texts the test reads are the English ones.
        environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        environment.remove(QStringLiteral("LC_ALL"));
        environment.remove(QStringLiteral("LANGUAGE"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        environment.insert(QStringLiteral("BUILD_DIR"), QStringLiteral(BUILD_FOLDER));
        environment.insert(QStringLiteral("QUORVANE_RUN_DIR"), runDirectory());
        environment.insert(QStringLiteral("DEVCLOUD_PORT"), QString::number(freeLoopbackPort()));
        if (offerUpdate) {
            environment.insert(QStringLiteral("QUORVANE_RUN_OFFER_UPDATE"), QStringLiteral("1"));
        } else {
            environment.remove(QStringLiteral("QUORVANE_RUN_OFFER_UPDATE"));
        }
        launch.setProcessEnvironment(environment);
        launch.setProcessChannelMode(QProcess::MergedChannels);
        // A process group of its own, so that whatever it started can be ended with it.
        launch.setChildProcessModifier([] { ::setpgid(0, 0); });
        QObject::connect(&launch, &QProcess::readyRead, [this] { output += launch.readAll(); });
        launch.start(QStringLiteral("bash"), {QStringLiteral(SOURCE_FOLDER "/scripts/launch")});
        ASSERT_TRUE(launch.waitForStarted(10000));
        loginAddressFile = browserOpened;
    }

    // The process that runs the bundle's executable, other than `previous`, once it is on the
    // accessibility bus.
    std::optional<std::pair<qint64, UiElement>> appOnTheBus(qint64 previous, std::chrono::milliseconds limit)
    {
        std::optional<std::pair<qint64, UiElement>> found;
        pumpUntil(
            [&] {
                for (qint64 pid : processesRunning(executable())) {
                    if (pid == previous) {
                        continue;
                    }
                    if (const auto root = reader.application(pid)) {
                        found = std::make_pair(pid, *root);
                        return true;
                    }
                }
                return launch.state() == QProcess::NotRunning;
            },
            limit);
        return found;
    }

    // Waits until the element named `name` shows, then presses it.
    bool pressWhenShown(const UiElement &app, const QString &name, std::chrono::milliseconds limit)
    {
        std::optional<UiElement> element;
        if (!pumpUntil([&] { return (element = reader.find(app, name)).has_value(); }, limit)) {
            return false;
        }
        return reader.press(*element);
    }

    // "Log in" opens the login page in the browser, which answers it.
    void signIn(const UiElement &app)
    {
        QFile::remove(loginAddressFile);
        ASSERT_TRUE(pressWhenShown(app, QStringLiteral("Log in"), 60s)) << reader.describe(app) << "\n" << said().toStdString();
        ASSERT_TRUE(pumpUntil([&] { return QFile::exists(loginAddressFile); }, 60s)) << said().toStdString();
        ASSERT_TRUE(signInThroughTheLoginPage(QUrl(QString::fromUtf8(readWhole(loginAddressFile)))))
            << said().toStdString();
    }

    // A click of the X server's pointer in the middle of the element.
    void clickOnScreen(const UiElement &element)
    {
        pointer.moveTo(reader.extents(element).center());
        pointer.click();
    }

    bool onboardUntil(const UiElement &app, const QString &done, std::chrono::milliseconds limit)
    {
        return ::onboardUntil(reader, app, done, [this](const UiElement &element) { clickOnScreen(element); }, limit);
    }

    QTemporaryDir home;
    AccessibilityReader reader;
    XTestPointer pointer;
    QProcess launch;
    QByteArray output;
    QString loginAddressFile;
};

TEST_F(UpdateAsAUser, TheOfferedReleaseIsDownloadedInstalledAndRelaunchedIntoAndShowsItsVersion)
{
    ASSERT_NO_FATAL_FAILURE(startLaunchScript());

    // The launch script first lays out the bundle and zips the release (hundreds of MB), which
    // takes minutes on a loaded machine; the wait ends as soon as the app shows or the script ends.
    const auto first = appOnTheBus(-1, 600s);
    ASSERT_TRUE(first) << "quorvane 1.0.0 did not come up on the accessibility bus:\n" << said().toStdString();
    const auto [oldPid, oldApp] = *first;

    ASSERT_NO_FATAL_FAILURE(signIn(oldApp));

    // Signed in, the app checks the feed and offers 1.0.1.
    ASSERT_TRUE(onboardUntil(oldApp, QStringLiteral("Download and update"), 300s)) << reader.describe(oldApp) << "\n" << said().toStdString();
    ASSERT_TRUE(pressWhenShown(oldApp, QStringLiteral("Download and update"), 60s)) << reader.describe(oldApp) << "\n" << said().toStdString();

    // Downloaded and verified, the user puts the restart off ("Not now"), later points at the
    // glyph in Settings and clicks it: the same download is installed, none is made again.
    ASSERT_TRUE(pumpUntil([&] { return reader.find(oldApp, QStringLiteral("Restart")).has_value(); }, 300s))
        << reader.describe(oldApp) << "\n" << said().toStdString();
    ASSERT_TRUE(pressWhenShown(oldApp, QStringLiteral("Not now"), 60s)) << reader.describe(oldApp);
    ASSERT_TRUE(pumpUntil([&] { return !reader.find(oldApp, QStringLiteral("Restart")); }, 60s)) << reader.describe(oldApp);
    const std::optional<UiElement> settingsButton = reader.find(oldApp, QStringLiteral("Settings"));
    ASSERT_TRUE(settingsButton) << reader.describe(oldApp);
    if (!reader.press(*settingsButton)) {
        clickOnScreen(*settingsButton);
    }
    const QString ready = QStringLiteral("Update ready. Click to restart.");
    std::optional<UiElement> glyph;
    ASSERT_TRUE(pumpUntil([&] { return (glyph = reader.find(oldApp, ready)).has_value(); }, 60s)) << reader.describe(oldApp);
    pointer.moveTo(reader.extents(*glyph).center());
    // The pointer rests on the glyph: the check it asks for is held back while a verified
    // download waits (the accessibility call is answered after the app took the pointer's entry).
    ASSERT_TRUE(reader.find(oldApp, ready)) << reader.describe(oldApp);
    pointer.click();
    ASSERT_TRUE(pressWhenShown(oldApp, QStringLiteral("Restart"), 60s)) << reader.describe(oldApp) << "\n" << said().toStdString();

    // The old process ends and the installed bundle's copy starts in its place.
    const auto relaunched = appOnTheBus(oldPid, 300s);
    ASSERT_TRUE(relaunched) << "no relaunched quorvane:\n" << said().toStdString();
    const auto [newPid, newApp] = *relaunched;
    EXPECT_TRUE(pumpUntil([&] { return ::kill(pid_t(oldPid), 0) != 0; }, 60s)) << "the old process still runs";
    EXPECT_TRUE(readWhole(bundle() + QStringLiteral("/Contents/Info.plist")).contains("<string>1.0.1</string>"));
    EXPECT_EQ(said().count(QStringLiteral("devcloud: release feed GET 1.0.1/Quorvane.zip")), 1) << said().toStdString();

    // Its settings show the running bundle's version. Without a keychain service on this
    // desktop the credentials lived only as long as the old process: the user signs in again.
    ASSERT_NO_FATAL_FAILURE(signIn(newApp));
    ASSERT_TRUE(onboardUntil(newApp, QStringLiteral("Settings"), 300s)) << reader.describe(newApp);
    std::optional<UiElement> settings = reader.find(newApp, QStringLiteral("Settings"));
    ASSERT_TRUE(settings);
    if (!reader.press(*settings)) {
        clickOnScreen(*settings);
    }
    std::optional<UiElement> version;
    ASSERT_TRUE(pumpUntil([&] { return (version = reader.find(newApp, QStringLiteral("1.0.1"), true)).has_value(); }, 60s))
        << reader.describe(newApp);
    EXPECT_TRUE(version->name.contains(QStringLiteral("VERSION 1.0.1"), Qt::CaseInsensitive)) << version->name.toStdString();
    EXPECT_FALSE(reader.find(newApp, QStringLiteral("1.0.0"), true)) << "the old version still shows";
}

// The default local run, as scripts/run starts it: devcloud has no release of its own and
// signs its empty release index with the key the build made, which the app trusts; the
// app checks the feed once signed in and says it is up to date.
TEST_F(UpdateAsAUser, TheDefaultLocalRunSaysItIsUpToDate)
{
    ASSERT_NO_FATAL_FAILURE(startLaunchScript(false));
    const auto started = appOnTheBus(-1, 600s);
    ASSERT_TRUE(started) << "quorvane did not come up on the accessibility bus:\n" << said().toStdString();
    const UiElement app = started->second;
    ASSERT_NO_FATAL_FAILURE(signIn(app));
    ASSERT_TRUE(onboardUntil(app, QStringLiteral("Settings"), 300s)) << reader.describe(app) << "\n" << said().toStdString();
    std::optional<UiElement> settings = reader.find(app, QStringLiteral("Settings"));
    ASSERT_TRUE(settings);
    if (!reader.press(*settings)) {
        clickOnScreen(*settings);
    }
    // The update status beside the version says it in its description (its tooltip).
    const auto upToDate = [&] {
        for (const UiElement &element : reader.showing(app)) {
            if (element.description == QLatin1StringView("quorvane is up to date")) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(pumpUntil(upToDate, 120s)) << reader.describe(app) << "\n" << said().toStdString();
    EXPECT_FALSE(said().contains("signature verification failed")) << said().toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    qv::test::Xvfb server;
    std::unique_ptr<qv::test::SessionBuses> buses;
    if (!server.display().empty()) {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        buses = std::make_unique<qv::test::SessionBuses>();
        if (!buses->running()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } else {
        ::unsetenv("DISPLAY");
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The whole local update as a user runs it: scripts/launch (what scripts/run does once the
// build is there) with QUORVANE_RUN_OFFER_UPDATE=1 lays out the 1.0.0 development bundle
// and devcloud's signed 1.0.1 feed; quorvane runs on a private X server. The test is the
// user: it reads and presses the app's own widgets over the desktop's accessibility bus
// (clicking through the X server's test extension where a widget offers no action),
// signs in on devcloud's login page the way the browser would, takes the offer with
// "Download and update" and "Restart", and finds the relaunched process running from the
// installed bundle, its settings showing the new version.

#include "apps/desktop/native/test/x_session.h"
#include "apps/desktop/native/test/x_test_pointer.h"
#include "platform/accessibility/real/atspi_replies.h"
#include "testkit/testkit.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRect>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <signal.h>

namespace {

using namespace std::chrono_literals;
using qv::test::pumpUntil;
namespace atspi = qv::platform::atspi;

// One element of an application on the accessibility bus.
struct UiElement {
    QString service;
    QString path;
    QString name;
    QString description;
    uint role = 0;
    QList<uint> states; // the element's state set, in words of 32 bits
};

constexpr int kAtspiStateChecked = 4;
constexpr uint kAtspiRoleCheckBox = 7;

// The desktop's accessibility bus as an assistive program reads it.
class AccessibilityReader {
public:
    AccessibilityReader()
    {
        QDBusConnection session = QDBusConnection::sessionBus();
        const QDBusMessage reply = session.call(
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
            QDBus::Block, 10000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            _bus = std::make_unique<QDBusConnection>(
                QDBusConnection::connectToBus(reply.arguments().at(0).toString(), QStringLiteral("update-as-user-a11y")));
        }
    }
    ~AccessibilityReader()
    {
        _bus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("update-as-user-a11y"));
    }

    bool connected() const { return _bus && _bus->isConnected(); }

    // The root of process `pid`'s accessible tree, once it is on the bus.
    std::optional<UiElement> application(qint64 pid) const
    {
        const auto names = call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
        if (!names || names->isEmpty()) {
            return std::nullopt;
        }
        for (const QString &name : names->at(0).toStringList()) {
            if (!name.startsWith(u':')) {
                continue;
            }
            const auto owner = call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"), {name});
            if (owner && !owner->isEmpty() && owner->at(0).toLongLong() == pid) {
                const UiElement root{name, QStringLiteral("/org/a11y/atspi/accessible/root"), {}, {}, 0};
                if (call(root.service, root.path, kAccessible, QStringLiteral("GetChildren"))) {
                    return root;
                }
            }
        }
        return std::nullopt;
    }

    // Every element below `root` that is on screen, depth first.
    std::vector<UiElement> showing(const UiElement &root) const
    {
        std::vector<UiElement> found;
        std::vector<UiElement> pending{root};
        while (!pending.empty() && found.size() < 5000) {
            UiElement element = pending.back();
            pending.pop_back();
            if (element.path != root.path) {
                element.states = stateWords(element);
                if (!atspi::hasState(element.states, atspi::kStateShowing)) {
                    continue;
                }
                element.name = property(element, QStringLiteral("Name")).toString();
                element.description = property(element, QStringLiteral("Description")).toString();
                if (const auto role = call(element.service, element.path, kAccessible, QStringLiteral("GetRole"));
                    role && !role->isEmpty()) {
                    element.role = role->at(0).toUInt();
                }
                found.push_back(element);
            }
            const std::vector<UiElement> children = childrenOf(element);
            pending.insert(pending.end(), children.rbegin(), children.rend());
        }
        return found;
    }

    // The first element on screen whose name is `name` (or, with `contains`, holds it).
    std::optional<UiElement> find(const UiElement &root, const QString &name, bool contains = false) const
    {
        for (const UiElement &element : showing(root)) {
            if (contains ? element.name.contains(name) : element.name == name) {
                return element;
            }
        }
        return std::nullopt;
    }

    // What shows of the application, for failure messages.
    std::string describe(const UiElement &root) const
    {
        QStringList names;
        for (const UiElement &element : showing(root)) {
            names << QStringLiteral("%1(%2)").arg(element.name).arg(element.role);
        }
        return names.join(QStringLiteral(", ")).toStdString();
    }

    // Runs the element's first action (a button's press); false when it has none.
    bool press(const UiElement &element) const
    {
        const auto count = property(element, QStringLiteral("NActions"), QStringLiteral("org.a11y.atspi.Action"));
        if (count.toInt() < 1) {
            return false;
        }
        const auto done = call(element.service, element.path, QStringLiteral("org.a11y.atspi.Action"),
                               QStringLiteral("DoAction"), {0});
        return done && !done->isEmpty() && done->at(0).toBool();
    }

    // Where the element is on the screen.
    QRect extents(const UiElement &element) const
    {
        const auto reply = call(element.service, element.path, QStringLiteral("org.a11y.atspi.Component"),
                                QStringLiteral("GetExtents"), {uint(0)});
        if (!reply || reply->isEmpty()) {
            return {};
        }
        const QDBusArgument argument = reply->at(0).value<QDBusArgument>();
        int x = 0, y = 0, width = 0, height = 0;
        argument.beginStructure();
        argument >> x >> y >> width >> height;
        argument.endStructure();
        return {x, y, width, height};
    }

private:
    static inline const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");

    std::optional<QList<QVariant>> call(const QString &service, const QString &path, const QString &interface,
                                        const QString &method, const QList<QVariant> &arguments = {}) const
    {
        if (!connected()) {
            return std::nullopt;
        }
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        const QDBusMessage reply = _bus->call(message, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            return std::nullopt;
        }
        return reply.arguments();
    }

    QVariant property(const UiElement &element, const QString &name, const QString &interface = kAccessible) const
    {
        const auto reply = call(element.service, element.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                QStringLiteral("Get"), {interface, name});
        if (!reply || reply->isEmpty()) {
            return {};
        }
        return atspi::propertyValue(reply->at(0));
    }

    QList<uint> stateWords(const UiElement &element) const
    {
        const auto reply = call(element.service, element.path, kAccessible, QStringLiteral("GetState"));
        if (!reply || reply->isEmpty()) {
            return {};
        }
        return atspi::stateWords(reply->at(0));
    }

    std::vector<UiElement> childrenOf(const UiElement &element) const
    {
        std::vector<UiElement> children;
        const auto reply = call(element.service, element.path, kAccessible, QStringLiteral("GetChildren"));
        if (!reply || reply->isEmpty()) {
            return children;
        }
        for (const atspi::ObjectReference &child : atspi::objectReferences(reply->at(0))) {
            if (child.path != QLatin1StringView(atspi::kNullPath)) {
                children.push_back({child.service, child.path, {}, {}, 0, {}});
            }
        }
        return children;
    }

    std::unique_ptr<QDBusConnection> _bus;
};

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

// What the user's browser does with the login address: devcloud's page carries the
// authorize query as hidden fields; the form goes back with the dev account, and the
// browser follows devcloud's answer to the app's loopback address.
bool signInThroughTheLoginPage(const QUrl &loginAddress)
{
    QNetworkAccessManager network;
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    network.setTransferTimeout(20000);
    QUrlQuery form(loginAddress);
    form.addQueryItem(QStringLiteral("username"), QStringLiteral("dev@quorvane.local"));
    form.addQueryItem(QStringLiteral("password"), QStringLiteral("devcloud"));
    QUrl action = loginAddress;
    action.setQuery(QString());
    QNetworkRequest post(action);
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    std::unique_ptr<QNetworkReply> answer(network.post(post, form.query(QUrl::FullyEncoded).toUtf8()));
    if (!pumpUntil([&] { return answer->isFinished(); }, 30s)) {
        return false;
    }
    const QUrl back = answer->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!back.isValid() || back.isEmpty()) {
        return false;
    }
    std::unique_ptr<QNetworkReply> returned(network.get(QNetworkRequest(action.resolved(back))));
    return pumpUntil([&] { return returned->isFinished(); }, 30s) && returned->error() == QNetworkReply::NoError;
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

    // Goes through the first-run questions the way a quick user does: skips what can be
    // skipped, ticks the first answer where one is needed, continues; until `done` shows.
    bool onboardUntil(const UiElement &app, const QString &done, std::chrono::milliseconds limit)
    {
        QDeadlineTimer deadline(limit);
        while (!deadline.hasExpired()) {
            const std::vector<UiElement> shown = reader.showing(app);
            QStringList names;
            for (const UiElement &element : shown) {
                names << element.name;
            }
            if (names.contains(done)) {
                return true;
            }
            const auto named = [&](const QString &name) -> const UiElement * {
                for (const UiElement &element : shown) {
                    if (element.name.compare(name, Qt::CaseInsensitive) == 0) {
                        return &element;
                    }
                }
                return nullptr;
            };
            bool pressed = false;
            if (const UiElement *skip = named(QStringLiteral("Skip"))) {
                pressed = reader.press(*skip);
            } else if (const UiElement *next = named(QStringLiteral("Continue"))) {
                const UiElement *firstChoice = nullptr;
                bool chosen = false;
                for (const UiElement &element : shown) {
                    if (element.role == kAtspiRoleCheckBox) {
                        firstChoice = firstChoice ? firstChoice : &element;
                        chosen = chosen || atspi::hasState(element.states, kAtspiStateChecked);
                    }
                }
                // A choice is clicked on the screen: its accessible action toggles the
                // button without the click the step listens to.
                if (firstChoice && !chosen) {
                    clickOnScreen(*firstChoice);
                    pumpUntil([] { return false; }, 500ms);
                }
                pressed = reader.press(*next);
            }
            const QStringList before = names;
            // The next screen, or whatever else changes (an offer, a step's own progress).
            pumpUntil(
                [&] {
                    QStringList now;
                    for (const UiElement &element : reader.showing(app)) {
                        now << element.name;
                    }
                    return now != before;
                },
                pressed ? 30s : 2s);
        }
        return false;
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
    ASSERT_TRUE(pressWhenShown(oldApp, QStringLiteral("Restart"), 300s)) << reader.describe(oldApp) << "\n" << said().toStdString();

    // The old process ends and the installed bundle's copy starts in its place.
    const auto relaunched = appOnTheBus(oldPid, 300s);
    ASSERT_TRUE(relaunched) << "no relaunched quorvane:\n" << said().toStdString();
    const auto [newPid, newApp] = *relaunched;
    EXPECT_TRUE(pumpUntil([&] { return ::kill(pid_t(oldPid), 0) != 0; }, 60s)) << "the old process still runs";
    EXPECT_TRUE(readWhole(bundle() + QStringLiteral("/Contents/Info.plist")).contains("<string>1.0.1</string>"));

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

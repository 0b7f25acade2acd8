// The tests' own browser on a machine that has a browser of its own: a link the product
// opens (Qt, then xdg-open on the test's X server) reaches the handler the test names in
// its private mimeapps.list. Without that handler the same link goes to the machine-wide
// browser that opens nothing, which every test session has behind its own: so the tests
// that sign in would fail, not pass, where a desktop browser is installed.

#include "packages/common/widgets/url_launcher.h"
#include "testkit/test_browser.h"
#include "testkit/testkit.h"

#include <QFile>
#include <QGuiApplication>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// This process's environment replaced by `environment` (what it starts inherits it),
// and given back at the end.
class ProcessEnvironment {
public:
    explicit ProcessEnvironment(const QProcessEnvironment &environment) { apply(_before, environment); }
    ~ProcessEnvironment() { apply(QProcessEnvironment::systemEnvironment(), _before); }
    ProcessEnvironment(const ProcessEnvironment &) = delete;
    ProcessEnvironment &operator=(const ProcessEnvironment &) = delete;

private:
    static void apply(const QProcessEnvironment &from, const QProcessEnvironment &to)
    {
        for (const QString &name : from.keys()) {
            if (!to.contains(name)) {
                qunsetenv(name.toLocal8Bit().constData());
            }
        }
        for (const QString &name : to.keys()) {
            qputenv(name.toLocal8Bit().constData(), to.value(name).toLocal8Bit());
        }
    }

    const QProcessEnvironment _before = QProcessEnvironment::systemEnvironment();
};

TEST(TestBrowser, TheProductsLinksReachTheTestsHandlerNotTheMachinesBrowser)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        QV_SKIP_MISSING() << "no X server (Xvfb) to run on";
    }
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty()) {
        QV_SKIP_MISSING() << "no xdg-open (xdg-utils), through which Qt opens links on a desktop";
    }
    const struct {
        const char *name;
        bool ownHandler; // the test's mimeapps.list names its browser
    } cases[] = {{"with_the_tests_handler", true}, {"with_the_machines_alone", false}};
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString home = folder.filePath(QString::fromLatin1(c.name));
        const QString linkFile = home + QStringLiteral("/link");
        const QUrl link(QStringLiteral("http://127.0.0.1:9/authorize?state=%1").arg(QLatin1String(c.name)));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        // As a desktop session names its own, which the machine's browser sits behind.
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        const qv::test::TestBrowser browser(home + QStringLiteral("/browser"));
        ASSERT_EQ(browser.steerToFile(environment, linkFile), QString());
        if (!c.ownHandler) {
            ASSERT_TRUE(QFile::remove(home + QStringLiteral("/config/mimeapps.list")));
        }

        const ProcessEnvironment steered(environment);
        ASSERT_TRUE(qv::UrlLauncher::openWithSystem(link));
        ASSERT_TRUE(qv::test::pumpUntil([&] { return QFile::exists(linkFile) || browser.machineBrowserOpened(); }));
        // xdg-open runs the first handler that takes the link, and only that one.
        EXPECT_EQ(browser.machineBrowserOpened(), !c.ownHandler);
        EXPECT_EQ(readAll(linkFile), c.ownHandler ? link.toEncoded() : QByteArray());
    }
}

} // namespace

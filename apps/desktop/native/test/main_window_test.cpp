#include "apps/desktop/native/test/native_host_fixture.h"

#include "runtime/instance/plugin_registry.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

using namespace qv;
using namespace qv::test;

const QString kPermissionsChannel = QStringLiteral("quorvane/macos_permissions");
const QString kLaunchAtStartupChannel = QStringLiteral("quorvane/launch_at_startup");
const QString kIndicatorChannel = QStringLiteral("quorvane/indicator_window");

// Logs "<window id>:<name>" when attached.
class RecordingPlugin : public Plugin {
public:
    RecordingPlugin(QString name, QStringList &log) : _name(std::move(name)), _log(log) {}
    QString name() const override { return _name; }
    void attach(UiInstance &instance) override { _log << QStringLiteral("%1:%2").arg(instance.windowId()).arg(_name); }

private:
    QString _name;
    QStringList &_log;
};

class MainWindowTest : public NativeHostTest {};

TEST_F(MainWindowTest, TheMainInstanceGetsItsOwnChannelsAndTheWindowItsTitle)
{
    UiInstance &main = start();
    EXPECT_EQ(window().windowTitle(), QStringLiteral("quorvane"));
    EXPECT_EQ(main.windowId(), 0);
    EXPECT_TRUE(main.hostMessenger().hasMessageHandler(kPermissionsChannel));
    EXPECT_TRUE(main.hostMessenger().hasMessageHandler(kLaunchAtStartupChannel));
    EXPECT_FALSE(main.hostMessenger().hasMessageHandler(kIndicatorChannel));
}

TEST_F(MainWindowTest, EveryFurtherInstanceGetsThePluginsInTheSameOrderAndOnlyTheIndicatorChannel)
{
    QStringList attached;
    auto plugin = [&attached](const char *name) {
        return [&attached, name] { return std::make_unique<RecordingPlugin>(QString::fromLatin1(name), attached); };
    };
    const PluginRegistrations plugins = {
        {QStringLiteral("first"), plugin("first")},
        {QStringLiteral("reachedDirectly"), nullptr},
        {QStringLiteral("second"), plugin("second")},
        {QStringLiteral("third"), plugin("third")},
    };
    UiInstance &main = start(plugins);
    UiInstance &indicator = createIndicator();
    UiInstance &another = createIndicator();

    const QStringList order = {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")};
    for (UiInstance *instance : {&main, &indicator, &another}) {
        EXPECT_EQ(instance->plugins().names(), order) << instance->windowId();
    }
    EXPECT_EQ(attached, (QStringList{"0:first", "0:second", "0:third", "1:first", "1:second", "1:third", "2:first",
                                     "2:second", "2:third"}));
    for (UiInstance *instance : {&indicator, &another}) {
        EXPECT_TRUE(instance->hostMessenger().hasMessageHandler(kIndicatorChannel)) << instance->windowId();
        EXPECT_FALSE(instance->hostMessenger().hasMessageHandler(kPermissionsChannel)) << instance->windowId();
        EXPECT_FALSE(instance->hostMessenger().hasMessageHandler(kLaunchAtStartupChannel)) << instance->windowId();
    }
    EXPECT_FALSE(main.hostMessenger().hasMessageHandler(kIndicatorChannel));
}

TEST_F(MainWindowTest, TheSystemsPluginListRegistersTheSameOnEveryInstance)
{
    UiInstance &main = start(generatedPlugins(facilities()));
    UiInstance &indicator = createIndicator();
    EXPECT_EQ(indicator.plugins().names(), main.plugins().names());
}

TEST_F(MainWindowTest, ClosingTheMainWindowEndsTheApplicationWhileHidingItOrClosingTheIndicatorDoesNot)
{
    start();
    UiInstance &indicator = createIndicator();
    window().show();
    indicator.hostWindow()->show();

    QStringList steps;
    QTimer::singleShot(0, [&] {
        window().hide();
        indicator.hostWindow()->close();
        steps << QStringLiteral("hidden and indicator closed");
        QTimer::singleShot(0, [&] {
            steps << QStringLiteral("still running");
            window().close();
        });
    });
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    safety.start(20000);

    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(steps, (QStringList{"hidden and indicator closed", "still running"}));
}

} // namespace

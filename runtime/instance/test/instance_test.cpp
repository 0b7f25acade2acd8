#include "runtime/instance/runtime.h"
#include "runtime/instance/window_channel.h"
#include "testkit/testkit.h"

#include <QCborMap>

#include <gtest/gtest.h>

using namespace qv;
using qv::test::runTask;

namespace {

// What the fake app entry saw, per instance.
std::vector<std::pair<int, QString>> g_started;

void recordingEntry(UiInstance *instance)
{
    g_started.emplace_back(instance->windowId(), instance->windowArgument());
}

class NamedPlugin : public Plugin {
public:
    NamedPlugin(QString name, QStringList &log) : _name(std::move(name)), _log(log) {}
    QString name() const override { return _name; }
    void attach(UiInstance &instance) override { _log << QStringLiteral("%1@%2").arg(_name).arg(instance.windowId()); }

private:
    QString _name;
    QStringList &_log;
};

} // namespace

TEST(Runtime, HookRunsBeforeEntryAndEachInstanceReadsItsOwnArgument)
{
    g_started.clear();
    QStringList log;
    QWidget mainHost;
    Runtime runtime(&recordingEntry);
    runtime.setWindowCreatedHook([&](UiInstance &instance) {
        EXPECT_EQ(g_started.size(), static_cast<size_t>(instance.windowId() == 0 ? 0 : 1)) << "hook runs before the entry";
        instance.plugins().add(std::make_unique<NamedPlugin>(QStringLiteral("capture"), log));
        instance.plugins().add(std::make_unique<NamedPlugin>(QStringLiteral("update"), log));
        EXPECT_FALSE(instance.plugins().add(std::make_unique<NamedPlugin>(QStringLiteral("capture"), log)));
    });

    UiInstance &main = runtime.startMainInstance(&mainHost);
    const int indicatorId = runTask(runtime.createWindow(QStringLiteral("dictation-indicator")));

    ASSERT_EQ(g_started.size(), 2u);
    EXPECT_EQ(g_started[0], std::make_pair(0, QString()));
    EXPECT_EQ(g_started[1], std::make_pair(indicatorId, QStringLiteral("dictation-indicator")));
    EXPECT_EQ(main.plugins().names(), (QStringList{"capture", "update"}));
    EXPECT_EQ(log, (QStringList{"capture@0", "update@0", QStringLiteral("capture@%1").arg(indicatorId), QStringLiteral("update@%1").arg(indicatorId)}));
    ASSERT_NE(runtime.instance(indicatorId), nullptr);
    EXPECT_EQ(runtime.instance(indicatorId)->windowArgument(), "dictation-indicator");
}

TEST(Runtime, TwoInstancesExchangeMessagesOverAWindowChannel)
{
    QWidget mainHost;
    Runtime runtime(nullptr);
    UiInstance &main = runtime.startMainInstance(&mainHost);
    const int otherId = runTask(runtime.createWindow(QStringLiteral("dictation-indicator")));
    UiInstance &other = *runtime.instance(otherId);

    WindowMethodChannel toOther(QStringLiteral("quorvane/dictation_indicator"), main);
    WindowMethodChannel inOther(QStringLiteral("quorvane/dictation_indicator"), other);
    int seenFrom = -1;
    inOther.setMethodCallHandler([&](MethodCall call, int from) -> QCoro::Task<QCborValue> {
        seenFrom = from;
        if (call.method != QLatin1String("snapshot")) {
            throw MethodNotImplemented(QStringLiteral("quorvane/dictation_indicator"), call.method);
        }
        co_return call.arguments.toMap().value(QStringLiteral("status"));
    });

    QCborMap snapshot;
    snapshot.insert(QStringLiteral("status"), QStringLiteral("recording"));
    EXPECT_EQ(runTask(toOther.invokeMethod(otherId, QStringLiteral("snapshot"), snapshot)).toString(), "recording");
    EXPECT_EQ(seenFrom, 0);
    EXPECT_THROW(runTask(toOther.invokeMethod(otherId, QStringLiteral("other"))), MethodNotImplemented);
    // The main instance has no handler of its own, and window 99 does not exist.
    EXPECT_THROW(runTask(inOther.invokeMethod(0, QStringLiteral("snapshot"))), MissingHandler);
    EXPECT_THROW(runTask(toOther.invokeMethod(99, QStringLiteral("snapshot"))), MissingHandler);

    runtime.closeWindow(otherId);
    EXPECT_EQ(runtime.instance(otherId), nullptr);
}

TEST(Runtime, RootViewIsPlacedInTheHostWindow)
{
    QWidget host;
    Runtime runtime(nullptr);
    UiInstance &main = runtime.startMainInstance(&host);
    auto *view = new QWidget;
    main.setRootView(view);
    EXPECT_EQ(view->parentWidget(), &host);
    EXPECT_EQ(main.rootView(), view);
}

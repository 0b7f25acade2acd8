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

TEST(Runtime, AWindowRequestedFromARuntimeDestroyedBeforeItStartsFailsClearly)
{
    auto runtime = std::make_unique<Runtime>(nullptr);
    QCoro::Task<int> request = runtime->createWindow(QStringLiteral("dictation-indicator"));
    runtime.reset();
    EXPECT_THROW(runTask(std::move(request)), RuntimeGoneError);
}

namespace {

// The app's state of one instance; flags that it is gone.
struct ProbeState : InstanceState {
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    ~ProbeState() override { *alive = false; }
};

// A root view whose teardown reads the app's state, as screens do.
class StateReadingView : public QWidget {
public:
    StateReadingView(std::shared_ptr<bool> stateAlive, std::shared_ptr<int> destroyedWithState)
        : _stateAlive(std::move(stateAlive)), _destroyedWithState(std::move(destroyedWithState))
    {
    }
    ~StateReadingView() override { *_destroyedWithState += *_stateAlive ? 1 : 0; }

private:
    std::shared_ptr<bool> _stateAlive;
    std::shared_ptr<int> _destroyedWithState;
};

void giveStateAndRootView(UiInstance &instance, const std::shared_ptr<int> &destroyedWithState)
{
    auto state = std::make_unique<ProbeState>();
    auto alive = state->alive;
    instance.setState(std::move(state));
    instance.setRootView(new StateReadingView(alive, destroyedWithState));
}

} // namespace

TEST(Runtime, AClosingInstanceTakesDownItsRootViewBeforeTheAppsState)
{
    const struct {
        const char *name;
        bool mainInstance;
        bool byClosingTheWindow; // else by destroying the runtime
    } cases[] = {
        {"created window, closed", false, true},
        {"created window, runtime destroyed", false, false},
        {"main instance, runtime destroyed", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget mainHost;
        auto destroyedWithState = std::make_shared<int>(0);
        auto runtime = std::make_unique<Runtime>(nullptr);
        int windowId = 0;
        if (c.mainInstance) {
            giveStateAndRootView(runtime->startMainInstance(&mainHost), destroyedWithState);
        } else {
            windowId = runTask(runtime->createWindow(QStringLiteral("dictation-indicator")));
            giveStateAndRootView(*runtime->instance(windowId), destroyedWithState);
        }
        if (c.byClosingTheWindow) {
            runtime->closeWindow(windowId);
        } else {
            runtime.reset();
        }
        EXPECT_EQ(*destroyedWithState, 1);
        // The native window the host owns stays, without the instance's view.
        EXPECT_EQ(mainHost.findChild<StateReadingView *>(), nullptr);
    }
}

namespace {

// A root view that, as it goes, looks up the windows still open.
class WindowListingView : public QWidget {
public:
    WindowListingView(Runtime &runtime, std::vector<std::vector<int>> &seen) : _runtime(runtime), _seen(seen) {}
    ~WindowListingView() override { _seen.push_back(_runtime.windowIds()); }

private:
    Runtime &_runtime;
    std::vector<std::vector<int>> &_seen;
};

} // namespace

TEST(Runtime, ADestroyedRuntimeClosesItsWindowsOneByOneMainFirst)
{
    QWidget mainHost;
    std::vector<std::vector<int>> seen;
    auto runtime = std::make_unique<Runtime>(nullptr);
    runtime->startMainInstance(&mainHost).setRootView(new WindowListingView(*runtime, seen));
    const int indicatorId = runTask(runtime->createWindow(QStringLiteral("dictation-indicator")));
    runtime->instance(indicatorId)->setRootView(new WindowListingView(*runtime, seen));

    runtime.reset();

    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{indicatorId}, {}}));
}

TEST(UiInstance, KeepsItsErrorReporterWeakly)
{
    QWidget host;
    Runtime runtime(nullptr);
    UiInstance &main = runtime.startMainInstance(&host);
    EXPECT_EQ(main.errorReporter().lock(), nullptr);
    auto reporter = std::make_shared<test::RecordingReporter>();
    main.setErrorReporter(reporter);
    EXPECT_EQ(main.errorReporter().lock(), reporter);
    reporter.reset();
    EXPECT_TRUE(main.errorReporter().expired());
}

#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/features/dictation/test/command_log.h"
#include "runtime/async/fake_clock.h"
#include "runtime/async/state_error.h"
#include "runtime/channels/method_channel.h"
#include "runtime/core/error_reporter.h"
#include "testkit/testkit.h"

#include <QCborArray>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::CommandLog;
using test::pumpPending;
using test::pumpUntil;
using test::runTask;
using test::TimedCommand;
using Cmd = DictationShortcutCommand;

class SilentAnalytics : public AnalyticsService {
public:
    QCoro::Task<void> logEvent(QString, std::optional<AnalyticsParameters>) override { co_return; }
};

class RecordingReporter : public ErrorReporter {
public:
    void captureHandledError(std::exception_ptr error, const QString &origin) override
    {
        reports.push_back(origin + QStringLiteral(": ") + describeError(error));
    }
    std::vector<QString> reports;
};

QStringList namesOf(const QCborValue &arguments)
{
    QStringList names;
    for (const QCborValue &name : arguments.toArray()) {
        names.append(name.toString());
    }
    return names;
}

// The app's end against a stand-in for the native monitor on the host side of the messenger.
class ShortcutChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        BinaryMessenger::link(app, host);
        native.setMethodCallHandler([this](MethodCall call) -> QCoro::Task<QCborValue> {
            if (call.method == u"setReadKeyboardDevices") {
                deviceReads.append(call.arguments.toBool());
                co_return QCborValue(nullptr);
            }
            if (call.method != u"setCombo") {
                throw MethodNotImplemented(QString(kDictationShortcutChannel), call.method);
            }
            combos.append(namesOf(call.arguments));
            co_return QCborValue(nullptr);
        });
    }

    std::unique_ptr<DictationShortcutRepository> makeRepository()
    {
        auto repository = std::make_unique<DictationShortcutRepository>(app, shortcuts, clock, reporter);
        repository->initialize();
        subscriptions.push_back(repository->commands().listen(
            [this](const Cmd &command) { log.record(command); },
            [this](std::exception_ptr error) { errors.push_back(describeError(error)); }, [this] { commandsDone = true; }));
        subscriptions.push_back(repository->demoCommands().listen([this](const Cmd &command) { demo.record(command); },
                                                                  {}, [this] { demoDone = true; }));
        return repository;
    }

    // The native monitor reports a key state; returns once the app side has answered and
    // what the message set off has run, so that it happens at the current time.
    void native_says(const char *method)
    {
        EXPECT_TRUE(runTask(native.invokeMethod(QString::fromUtf8(method))).isNull());
        pumpPending();
    }

    void advance(std::chrono::milliseconds span)
    {
        pumpPending();
        clock.advance(span);
    }

    BinaryMessenger app;
    BinaryMessenger host;
    MethodChannel native{QString(kDictationShortcutChannel), host};
    QList<QStringList> combos;
    QList<bool> deviceReads;
    std::shared_ptr<SilentAnalytics> analytics = std::make_shared<SilentAnalytics>();
    PushToTalkShortcutService shortcuts{analytics, KeyCombo::fn()};
    FakeClock clock;
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    CommandLog log{clock};
    CommandLog demo{clock};
    std::vector<QString> errors;
    bool commandsDone = false;
    bool demoDone = false;
    std::vector<StreamSubscription> subscriptions;
};

TEST_F(ShortcutChain, HandsTheCombinationInForceToTheNativeSide)
{
    auto repository = makeRepository();
    ASSERT_TRUE(pumpUntil([&] { return combos.size() == 1; }));
    EXPECT_EQ(combos.last(), QStringList{"Fn"});

    // Keys in set order, each by the label of its canonical key.
    shortcuts.change(KeyCombo({LogicalKey::shift(), LogicalKey::control(), LogicalKey::forCharacter(U'a')}));
    ASSERT_TRUE(pumpUntil([&] { return combos.size() == 2; }));
    EXPECT_EQ(combos.last(), (QStringList{"Shift", "Control", "A"}));

    // Recording a new combination: the native side gets none, then the current one again.
    shortcuts.capturing().setValue(true);
    ASSERT_TRUE(pumpUntil([&] { return combos.size() == 3; }));
    EXPECT_EQ(combos.last(), QStringList{});
    shortcuts.capturing().setValue(false);
    ASSERT_TRUE(pumpUntil([&] { return combos.size() == 4; }));
    EXPECT_EQ(combos.last(), (QStringList{"Shift", "Control", "A"}));

    // The same keys in another order change nothing; a stored side variant goes as its modifier.
    shortcuts.combo().setValue(KeyCombo({LogicalKey::forCharacter(U'a'), LogicalKey::control(), LogicalKey::shift()}));
    shortcuts.combo().setValue(KeyCombo::deserialize(u"8589934855,32", shortcuts.defaultCombo()));
    ASSERT_TRUE(pumpUntil([&] { return combos.size() == 5; }));
    EXPECT_EQ(combos.last(), (QStringList{"Meta", " "}));
    pumpPending();
    EXPECT_EQ(combos.size(), 5);
    EXPECT_TRUE(errors.empty());
}

TEST_F(ShortcutChain, ServiceMadeWhileRecordingSendsNoKeys)
{
    shortcuts.capturing().setValue(true);
    auto repository = makeRepository();
    ASSERT_TRUE(pumpUntil([&] { return combos.size() == 1; }));
    EXPECT_EQ(combos.last(), QStringList{});
    shortcuts.capturing().setValue(false);
    ASSERT_TRUE(pumpUntil([&] { return combos.size() == 2; }));
    EXPECT_EQ(combos.last(), QStringList{"Fn"});
}

TEST_F(ShortcutChain, GesturesOverTheChannelBecomeCommands)
{
    auto repository = makeRepository();
    native_says("pressed");
    advance(300ms);
    native_says("released");
    advance(1s);
    native_says("pressed");
    advance(100ms);
    native_says("cancelled");
    // A method the app does not know is answered with null and ignored.
    native_says("wiggle");
    ASSERT_TRUE(pumpUntil([&] { return log.commands.size() == 4; }));
    EXPECT_EQ(log.commands, (std::vector<TimedCommand>{
                                {0, Cmd::start}, {300, Cmd::stop}, {1300, Cmd::start}, {1400, Cmd::discard}}));
    EXPECT_TRUE(demo.commands.empty());
}

TEST_F(ShortcutChain, TapThenDoublePressOnTheClock)
{
    auto repository = makeRepository();
    native_says("pressed");
    advance(100ms);
    native_says("released");
    advance(399ms);
    native_says("pressed");
    advance(2s);
    native_says("released");
    ASSERT_TRUE(pumpUntil([&] { return log.commands.size() == 2; }));
    EXPECT_EQ(log.commands, (std::vector<TimedCommand>{{0, Cmd::start}, {499, Cmd::lock}}));
}

TEST_F(ShortcutChain, DemoModeDivertsCommandsAfterEndingTheCurrentGesture)
{
    auto repository = makeRepository();
    repository->lock(); // the indicator's start button
    repository->setDemoMode(true);
    EXPECT_TRUE(repository->demoMode());
    native_says("pressed");
    advance(300ms);
    native_says("released");
    ASSERT_TRUE(pumpUntil([&] { return demo.commands.size() == 2; }));
    // The stop that ended the lock went where the lock's commands went.
    EXPECT_EQ(log.commands, (std::vector<TimedCommand>{{0, Cmd::stop}}));
    EXPECT_EQ(demo.commands, (std::vector<TimedCommand>{{0, Cmd::start}, {300, Cmd::stop}}));

    // Switching back during a hold ends it in the demo stream.
    native_says("pressed");
    advance(300ms);
    repository->setDemoMode(false);
    repository->setDemoMode(false);
    ASSERT_TRUE(pumpUntil([&] { return demo.commands.size() == 4; }));
    EXPECT_EQ(demo.commands.at(2), (TimedCommand{300, Cmd::start}));
    EXPECT_EQ(demo.commands.at(3), (TimedCommand{600, Cmd::stop}));
    advance(100ms);
    native_says("released"); // a repeat after the reset: nothing
    native_says("pressed");
    ASSERT_TRUE(pumpUntil([&] { return log.commands.size() == 2; }));
    EXPECT_EQ(log.commands.back(), (TimedCommand{700, Cmd::start}));
    EXPECT_EQ(demo.commands.size(), 4u);
}

TEST_F(ShortcutChain, ShortcutsRepeatTheCombinationAtEveryChange)
{
    auto repository = makeRepository();
    std::vector<QString> labels;
    StreamSubscription listener = repository->shortcuts().listen([&](const KeyCombo &combo) { labels.push_back(combo.label()); });
    shortcuts.change(KeyCombo({LogicalKey::meta(), LogicalKey::alt()}));
    shortcuts.capturing().setValue(true);
    shortcuts.capturing().setValue(false);
    ASSERT_TRUE(pumpUntil([&] { return labels.size() == 3; }));
    EXPECT_EQ(labels, (std::vector<QString>{"cmd+alt", "cmd+alt", "cmd+alt"}));
    EXPECT_EQ(repository->shortcut().label(), "cmd+alt");
}

TEST_F(ShortcutChain, ChangingTheCombinationEndsAGesture)
{
    auto repository = makeRepository();
    // The change made while the repository was built came before anyone listened: no reset.
    repository->lock();
    pumpPending();
    EXPECT_TRUE(log.commands.empty());

    shortcuts.change(KeyCombo::control());
    ASSERT_TRUE(pumpUntil([&] { return log.commands.size() == 1; }));
    EXPECT_EQ(log.commands.back(), (TimedCommand{0, Cmd::stop}));

    native_says("pressed");
    advance(400ms);
    shortcuts.capturing().setValue(true);
    ASSERT_TRUE(pumpUntil([&] { return log.commands.size() == 3; }));
    EXPECT_EQ(log.commands.back(), (TimedCommand{400, Cmd::stop}));
}

TEST_F(ShortcutChain, AFailedHandOverReachesTheCommandsAsAnError)
{
    native.setMethodCallHandler({});
    auto repository = makeRepository();
    std::vector<QString> labels;
    bool labelError = false;
    StreamSubscription listener = repository->shortcuts().listen(
        [&](const KeyCombo &combo) { labels.push_back(combo.label()); }, [&](std::exception_ptr) { labelError = true; });

    // The hand-over at construction failed before anyone listened; this one is heard.
    shortcuts.change(KeyCombo::control());
    ASSERT_TRUE(pumpUntil([&] { return !errors.empty(); }));
    EXPECT_TRUE(errors.front().contains("quorvane/dictation_shortcut")) << errors.front().toStdString();
    EXPECT_EQ(labels, std::vector<QString>{"control"});
    EXPECT_FALSE(labelError);

    // In demo mode too.
    repository->setDemoMode(true);
    shortcuts.change(KeyCombo::fn());
    ASSERT_TRUE(pumpUntil([&] { return errors.size() == 2; }));
    EXPECT_TRUE(demo.commands.empty());
    EXPECT_TRUE(reporter->reports.empty());
}

TEST_F(ShortcutChain, DisposeEndsTheGestureAndClosesTheStreams)
{
    auto repository = makeRepository();
    bool pressedDone = false;
    StreamSubscription pressedListener = repository->pressed().listen([](const bool &) {}, {}, [&] { pressedDone = true; });
    ASSERT_TRUE(pumpUntil([&] { return combos.size() == 1; }));
    native_says("pressed");
    advance(1s);
    runTask(repository->dispose());
    ASSERT_TRUE(pumpUntil([&] { return commandsDone && demoDone && pressedDone; }));
    EXPECT_EQ(log.commands, (std::vector<TimedCommand>{{0, Cmd::start}, {1000, Cmd::stop}}));

    // The app side no longer listens and no longer follows the combination.
    EXPECT_THROW(runTask(native.invokeMethod(QStringLiteral("pressed"))), MissingHandler);
    shortcuts.change(KeyCombo::control());
    pumpPending();
    EXPECT_EQ(combos.size(), 1);
    repository.reset();
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(ShortcutChain, AHandOverThatFailsAfterDisposalIsReported)
{
    native.setMethodCallHandler({});
    auto repository = makeRepository();
    runTask(repository->dispose());
    repository.reset();
    ASSERT_TRUE(pumpUntil([&] { return !reporter->reports.empty(); }));
    EXPECT_TRUE(reporter->reports.front().startsWith("DictationShortcutService: "));
}

// Signing out disposes the session's repository, but whatever else held it may let go only
// after the user signed in again: the next session's hand-over to the native side for the
// keyboard devices must stay in force.
TEST_F(ShortcutChain, ASessionReleasedAfterTheNextOneBeganLeavesItTheKeyboardDevices)
{
    auto ended = makeRepository();
    runTask(ended->dispose());
    auto next = makeRepository();
    ended.reset();
    EXPECT_NO_THROW(runTask(shortcuts.setReadKeyboardDevices(true)));
    EXPECT_EQ(deviceReads, QList<bool>{true});

    runTask(next->dispose());
    EXPECT_THROW(runTask(shortcuts.setReadKeyboardDevices(false)), StateError) << "no session, no monitor";
}

} // namespace
} // namespace qv

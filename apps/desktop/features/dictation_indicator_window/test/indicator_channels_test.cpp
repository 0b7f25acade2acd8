#include "apps/desktop/features/dictation_indicator_window/dictation_snapshot_map.h"
#include "apps/desktop/features/dictation_indicator_window/test/indicator_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::runTask;
using test::TwoInstances;

DictationSnapshot snapshotWith(void (*change)(DictationSnapshot &))
{
    DictationSnapshot snapshot;
    change(snapshot);
    return snapshot;
}

const std::vector<std::pair<const char *, DictationSnapshot>> kSnapshots = {
    {"initial", DictationSnapshot::initialSnapshot()},
    {"unavailable", DictationSnapshot::unavailableSnapshot()},
    {"recording with levels, locked and silent", snapshotWith([](DictationSnapshot &s) {
         s.status = DictationStatus::recording;
         s.amplitudes = {0.0, 0.02, 0.5, 1.0};
         s.locked = true;
         s.microphoneSilent = true;
     })},
    {"starting with counts", snapshotWith([](DictationSnapshot &s) {
         s.status = DictationStatus::starting;
         s.finalizingCount = 2;
         s.failedCount = 1;
     })},
    {"failure notice", snapshotWith([](DictationSnapshot &s) {
         s.notification = DictationNotification{DictationNotificationSeverity::error};
         s.failedCount = 1;
     })},
    {"insertion notice with the text", snapshotWith([](DictationSnapshot &s) {
         s.notification = DictationNotification{DictationNotificationSeverity::info,
                                                QStringLiteral("Select a text field to dictate into"),
                                                QStringLiteral("Grüße, \"Zitat\"\nzweite Zeile")};
     })},
};

TEST(IndicatorSnapshotChannel, SnapshotsCrossFromTheMainInstanceUnchanged)
{
    TwoInstances instances;
    UiInstance &indicator = instances.startIndicator();
    DictationIndicatorRepository repository(indicator, instances.indicatorErrors);
    std::vector<DictationSnapshot> received;
    StreamSubscription subscription = repository.snapshots().listen([&](const DictationSnapshot &s) { received.push_back(s); });
    repository.listen();

    for (const auto &[name, snapshot] : kSnapshots) {
        EXPECT_EQ(snapshotFromMap(snapshotToMap(snapshot)), snapshot) << name;
        runTask(instances.mainRepository.publish(snapshot));
        ASSERT_FALSE(received.empty()) << name;
        EXPECT_EQ(received.back(), snapshot) << name;
    }
    EXPECT_EQ(received.size(), kSnapshots.size());
    EXPECT_TRUE(instances.mainErrors->reports.isEmpty()) << instances.mainErrors->reports.join('\n').toStdString();
    // Without a notification the three notice keys are there, and null.
    const QCborMap idle = snapshotToMap(DictationSnapshot::initialSnapshot());
    EXPECT_EQ(idle.size(), 9);
    for (const char *key : {"severity", "message", "text"}) {
        EXPECT_TRUE(idle.value(QLatin1StringView(key)).isNull()) << key;
    }
}

TEST(IndicatorSnapshotChannel, MalformedMapsAreRejectedAndTheLastGoodStateStays)
{
    struct Case {
        const char *name;
        void (*change)(QCborMap &);
    };
    const Case cases[] = {
        {"status missing", [](QCborMap &m) { m.remove(QStringLiteral("status")); }},
        {"status null", [](QCborMap &m) { m[QStringLiteral("status")] = QCborValue(nullptr); }},
        {"unknown status", [](QCborMap &m) { m[QStringLiteral("status")] = QStringLiteral("paused"); }},
        {"status not text", [](QCborMap &m) { m[QStringLiteral("status")] = 1; }},
        {"amplitudes missing", [](QCborMap &m) { m.remove(QStringLiteral("amplitudes")); }},
        {"amplitudes not a list", [](QCborMap &m) { m[QStringLiteral("amplitudes")] = 0.5; }},
        {"a level that is no number", [](QCborMap &m) { m[QStringLiteral("amplitudes")] = QCborArray{0.1, QStringLiteral("x")}; }},
        {"finalizingCount null", [](QCborMap &m) { m[QStringLiteral("finalizingCount")] = QCborValue(nullptr); }},
        {"finalizingCount a float", [](QCborMap &m) { m[QStringLiteral("finalizingCount")] = 1.5; }},
        {"failedCount negative", [](QCborMap &m) { m[QStringLiteral("failedCount")] = -1; }},
        {"failedCount missing", [](QCborMap &m) { m.remove(QStringLiteral("failedCount")); }},
        {"unknown severity", [](QCborMap &m) { m[QStringLiteral("severity")] = QStringLiteral("warning"); }},
        {"message not text", [](QCborMap &m) {
             m[QStringLiteral("severity")] = QStringLiteral("info");
             m[QStringLiteral("message")] = 3;
         }},
        {"locked missing", [](QCborMap &m) { m.remove(QStringLiteral("locked")); }},
        {"locked not a bool", [](QCborMap &m) { m[QStringLiteral("locked")] = 1; }},
        {"microphoneSilent null", [](QCborMap &m) { m[QStringLiteral("microphoneSilent")] = QCborValue(nullptr); }},
    };

    TwoInstances instances;
    UiInstance &indicator = instances.startIndicator();
    DictationIndicatorRepository repository(indicator, instances.indicatorErrors);
    std::vector<DictationSnapshot> received;
    StreamSubscription subscription = repository.snapshots().listen([&](const DictationSnapshot &s) { received.push_back(s); });
    repository.listen();
    WindowMethodChannel raw(QStringLiteral("quorvane/dictation_indicator"), instances.main);

    for (const Case &c : cases) {
        QCborMap map = snapshotToMap(DictationSnapshot::initialSnapshot());
        c.change(map);
        EXPECT_THROW(snapshotFromMap(map), MalformedSnapshotError) << c.name;
        EXPECT_THROW(runTask(raw.invokeMethod(indicator.windowId(), QStringLiteral("state"), map)), PlatformException)
            << c.name;
    }
    EXPECT_THROW(snapshotFromMap(QCborValue(QStringLiteral("recording"))), MalformedSnapshotError);
    EXPECT_TRUE(received.empty());

    // A severity of null drops message and text: no notification, and no failure.
    QCborMap noSeverity = snapshotToMap(DictationSnapshot::initialSnapshot());
    noSeverity[QStringLiteral("message")] = QStringLiteral("left over");
    runTask(raw.invokeMethod(indicator.windowId(), QStringLiteral("state"), noSeverity));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.back().notification, std::nullopt);
}

TEST(IndicatorSnapshotChannel, ARunOfFailedPublishesIsReportedOnceAndASuccessReArms)
{
    TwoInstances instances;
    // No indicator window yet: both calls fail, one report.
    runTask(instances.mainRepository.publish(DictationSnapshot::initialSnapshot()));
    runTask(instances.mainRepository.publish(DictationSnapshot::initialSnapshot()));
    EXPECT_EQ(instances.mainErrors->reports.size(), 1);

    UiInstance &indicator = instances.startIndicator();
    // The window exists but does not listen yet: still the same run.
    runTask(instances.mainRepository.publish(DictationSnapshot::initialSnapshot()));
    EXPECT_EQ(instances.mainErrors->reports.size(), 1);

    auto repository = std::make_unique<DictationIndicatorRepository>(indicator, instances.indicatorErrors);
    repository->listen();
    runTask(instances.mainRepository.publish(DictationSnapshot::initialSnapshot()));
    EXPECT_EQ(instances.mainErrors->reports.size(), 1);

    // After a success the next failure is news again.
    repository.reset();
    runTask(instances.mainRepository.publish(DictationSnapshot::initialSnapshot()));
    runTask(instances.mainRepository.publish(DictationSnapshot::initialSnapshot()));
    EXPECT_EQ(instances.mainErrors->reports.size(), 2);
    for (const QString &origin : instances.mainErrors->origins) {
        EXPECT_EQ(origin, "DictationIndicatorService");
    }
}

TEST(IndicatorWindowCreation, TheIndicatorWindowIsMadeOnceAndThenFound)
{
    TwoInstances instances;
    instances.startIndicator();
    EXPECT_EQ(instances.indicator->windowArgument(), "dictation-indicator");
    EXPECT_FALSE(instances.indicator->hostWindow()->isVisible());
    // A later orchestrator (a new sign-in) finds it.
    DictationIndicatorRepository again(instances.main, instances.mainErrors);
    EXPECT_FALSE(runTask(again.show()));
    EXPECT_EQ(instances.runtime.windowIds().size(), 2u);
}

TEST(IndicatorActionChannel, SavedLocationFallsBackToBottom)
{
    struct Case {
        const char *name;
        bool mainListens;
        std::optional<QString> stored;
        DictationIndicatorLocation expected;
    };
    const Case cases[] = {
        {"nothing stored", true, std::nullopt, DictationIndicatorLocation::bottom},
        {"a name that is no location", true, QStringLiteral("top"), DictationIndicatorLocation::bottom},
        {"the main instance does not answer", false, QStringLiteral("right"), DictationIndicatorLocation::bottom},
        {"right", true, QStringLiteral("right"), DictationIndicatorLocation::right},
        {"left", true, QStringLiteral("left"), DictationIndicatorLocation::left},
    };
    for (const Case &c : cases) {
        TwoInstances instances;
        UiInstance &indicator = instances.startIndicator();
        instances.mainRepository.setLocation(c.stored);
        if (c.mainListens) {
            instances.mainRepository.listenForActions();
        }
        DictationIndicatorRepository repository(indicator, instances.indicatorErrors);
        EXPECT_EQ(runTask(repository.savedLocation()), c.expected) << c.name;
    }
}

TEST(IndicatorActionChannel, ASavedLocationIsAnsweredAtOnceAndAnnounced)
{
    TwoInstances instances;
    UiInstance &indicator = instances.startIndicator();
    instances.mainRepository.listenForActions();
    QStringList changes;
    StreamSubscription subscription =
        instances.mainRepository.locationChanges().listen([&](const QString &name) { changes << name; });
    DictationIndicatorRepository repository(indicator, instances.indicatorErrors);

    runTask(repository.saveLocation(DictationIndicatorLocation::left));
    EXPECT_EQ(changes, QStringList{"left"});
    EXPECT_EQ(runTask(repository.savedLocation()), DictationIndicatorLocation::left);

    // Only text is a location name; the stored one stays.
    WindowMethodChannel raw(QStringLiteral("quorvane/dictation_indicator_actions"), indicator);
    EXPECT_THROW(runTask(raw.invokeMethod(Runtime::kMainWindowId, QStringLiteral("saveLocation"), 3)), PlatformException);
    EXPECT_EQ(runTask(raw.invokeMethod(Runtime::kMainWindowId, QStringLiteral("savedLocation"))).toString(), "left");
    EXPECT_EQ(changes, QStringList{"left"});

    // Saving needs the main instance; its failure reaches the caller.
    TwoInstances silent;
    DictationIndicatorRepository nobodyListens(silent.startIndicator(), silent.indicatorErrors);
    EXPECT_THROW(runTask(nobodyListens.saveLocation(DictationIndicatorLocation::right)), ChannelError);
}

TEST(IndicatorActionChannel, ActionsReachTheMainInstanceByName)
{
    TwoInstances instances;
    UiInstance &indicator = instances.startIndicator();
    DictationIndicatorRepository repository(indicator, instances.indicatorErrors);
    // Nobody answers yet: the press does nothing, and says nothing.
    EXPECT_NO_THROW(runTask(repository.sendAction(DictationIndicatorAction::start)));

    instances.mainRepository.listenForActions();
    std::vector<DictationIndicatorAction> actions;
    StreamSubscription subscription =
        instances.mainRepository.actions().listen([&](DictationIndicatorAction a) { actions.push_back(a); });
    for (auto action : {DictationIndicatorAction::start, DictationIndicatorAction::cancel, DictationIndicatorAction::finish,
                        DictationIndicatorAction::dismiss}) {
        runTask(repository.sendAction(action));
    }
    EXPECT_EQ(actions, (std::vector<DictationIndicatorAction>{DictationIndicatorAction::start, DictationIndicatorAction::cancel,
                                                              DictationIndicatorAction::finish, DictationIndicatorAction::dismiss}));
    WindowMethodChannel raw(QStringLiteral("quorvane/dictation_indicator_actions"), indicator);
    EXPECT_THROW(runTask(raw.invokeMethod(Runtime::kMainWindowId, QStringLiteral("pause"))), NotImplementedError);
    EXPECT_EQ(actions.size(), 4u);
    EXPECT_TRUE(instances.indicatorErrors->reports.isEmpty());
}

TEST(IndicatorWindowChannel, ClickableAreaShowAndHover)
{
    TwoInstances instances;
    UiInstance &indicator = instances.startIndicator();
    DictationIndicatorRepository repository(indicator, instances.indicatorErrors);
    std::vector<bool> hovers;
    StreamSubscription subscription = repository.hovered().listen([&](bool inside) { hovers.push_back(inside); });
    repository.listen();

    runTask(repository.setClickableArea(QRectF(QPointF(10, 20), QPointF(110, 60))));
    ASSERT_EQ(instances.host->clickableAreas().size(), 1u);
    const QCborArray area = instances.host->clickableAreas().front();
    EXPECT_EQ(area, test::areaOf(10, 20, 100, 40));
    for (const QCborValue &value : area) {
        EXPECT_TRUE(value.isDouble());
    }
    runTask(repository.showWindow());
    EXPECT_EQ(instances.host->count("showInactive"), 1);

    runTask(instances.host->hover(true));
    runTask(instances.host->hover(false));
    EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
    EXPECT_THROW(runTask(instances.host->hover(QStringLiteral("yes"))), PlatformException);
    EXPECT_TRUE(runTask(instances.host->channel.invokeMethod(QStringLiteral("resize"), 3)).isNull());
    EXPECT_EQ(hovers.size(), 2u);
}

} // namespace
} // namespace qv

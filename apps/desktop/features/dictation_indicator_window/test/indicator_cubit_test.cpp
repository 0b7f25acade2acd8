#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_cubit.h"
#include "apps/desktop/features/dictation_indicator_window/test/indicator_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::runTask;
using test::TwoInstances;

// The indicator's holder on its own instance, with the main instance answering.
struct Indicator {
    TwoInstances instances;
    std::unique_ptr<DictationIndicatorCubit> cubit;
    int emissions = 0;
    StreamSubscription states;

    explicit Indicator(bool mainListens = true, std::optional<QString> stored = std::nullopt)
    {
        instances.startIndicator();
        instances.mainRepository.setLocation(stored);
        if (mainListens) {
            instances.mainRepository.listenForActions();
        }
        cubit = std::make_unique<DictationIndicatorCubit>(
            std::make_unique<DictationIndicatorRepository>(*instances.indicator, instances.indicatorErrors), nullptr,
            instances.indicatorErrors);
        states = cubit->stream().listen([this](const DictationIndicatorState &) { ++emissions; });
        runTask(cubit->initialize());
    }
};

TEST(DictationIndicatorCubit, InitializeTakesTheStoredLocationThenShowsTheWindow)
{
    struct Case {
        std::optional<QString> stored;
        DictationIndicatorLocation location;
        int emissions;
    };
    const Case cases[] = {
        {QStringLiteral("right"), DictationIndicatorLocation::right, 1},
        // bottom is where it starts: nothing to emit.
        {QStringLiteral("bottom"), DictationIndicatorLocation::bottom, 0},
        {std::nullopt, DictationIndicatorLocation::bottom, 0},
    };
    for (const Case &c : cases) {
        Indicator indicator(true, c.stored);
        EXPECT_EQ(indicator.cubit->state().location, c.location);
        EXPECT_EQ(indicator.emissions, c.emissions);
        EXPECT_EQ(indicator.instances.host->count("showInactive"), 1);
        EXPECT_EQ(indicator.cubit->state().snapshot, DictationSnapshot::initialSnapshot());
    }
}

TEST(DictationIndicatorCubit, ADropBeforeTheStoredLocationArrivesIsNotUndoneByIt)
{
    TwoInstances instances;
    instances.startIndicator();
    instances.mainRepository.setLocation(QStringLiteral("right"));
    instances.mainRepository.listenForActions();
    DictationIndicatorCubit cubit(std::make_unique<DictationIndicatorRepository>(*instances.indicator, instances.indicatorErrors),
                                  nullptr, instances.indicatorErrors);
    QCoro::Task<void> initializing = cubit.initialize();
    // The question is on its way; the user drops the pill at the left meanwhile.
    cubit.startMoving();
    cubit.stopMoving(DictationIndicatorLocation::left);
    runTask(std::move(initializing));
    EXPECT_EQ(cubit.state().location, DictationIndicatorLocation::left);
    ASSERT_TRUE(test::pumpUntil([&] { return !cubit.unsavedLocation().has_value(); }));
}

TEST(DictationIndicatorCubit, SnapshotsAndHoverReportsReplaceOnlyTheirOwnFields)
{
    Indicator indicator(true, QStringLiteral("left"));
    DictationSnapshot recording;
    recording.status = DictationStatus::recording;
    recording.notification = DictationNotification{DictationNotificationSeverity::error};
    runTask(indicator.instances.mainRepository.publish(recording));
    runTask(indicator.instances.host->hover(true));
    const DictationIndicatorState &state = indicator.cubit->state();
    EXPECT_EQ(state.snapshot, recording);
    EXPECT_TRUE(state.hovered);
    EXPECT_EQ(state.location, DictationIndicatorLocation::left);
    // A notice never covers an active dictation; it comes back once idle.
    EXPECT_EQ(state.shownNotification(), std::nullopt);
    recording.status = DictationStatus::initial;
    runTask(indicator.instances.mainRepository.publish(recording));
    EXPECT_EQ(indicator.cubit->state().shownNotification(), recording.notification);
}

TEST(DictationIndicatorCubit, WhileMovingTheWholeWindowTakesTheMouseAndTheLastAreaComesBack)
{
    Indicator indicator;
    QStringList saved;
    StreamSubscription changes =
        indicator.instances.mainRepository.locationChanges().listen([&](const QString &name) { saved << name; });
    const QRectF pill(458, 764, 83, 24);
    const QRectF later(400, 700, 127, 36);
    auto &host = *indicator.instances.host;

    indicator.cubit->setClickableArea(pill);
    test::pumpPending();
    indicator.cubit->startMoving();
    EXPECT_TRUE(indicator.cubit->state().locationIsBeingChanged);
    indicator.cubit->setClickableArea(later);
    test::pumpPending();
    ASSERT_EQ(host.clickableAreas().size(), 2u);
    EXPECT_EQ(host.clickableAreas().back(), test::areaOf(0, 0, 100000, 100000));

    // A drag that never moved: same place, nothing saved, the last area restored.
    indicator.cubit->stopMoving(std::nullopt);
    test::pumpPending();
    EXPECT_FALSE(indicator.cubit->state().locationIsBeingChanged);
    EXPECT_EQ(indicator.cubit->state().location, DictationIndicatorLocation::bottom);
    EXPECT_EQ(host.clickableAreas().back(), test::areaOf(400, 700, 127, 36));
    EXPECT_TRUE(saved.isEmpty());

    indicator.cubit->startMoving();
    indicator.cubit->stopMoving(DictationIndicatorLocation::left);
    ASSERT_TRUE(test::pumpUntil([&] { return !saved.isEmpty(); }));
    EXPECT_EQ(saved, QStringList{"left"});
    EXPECT_EQ(indicator.cubit->state().location, DictationIndicatorLocation::left);
    EXPECT_EQ(runTask(DictationIndicatorRepository(*indicator.instances.indicator, {}).savedLocation()),
              DictationIndicatorLocation::left);
}

TEST(DictationIndicatorCubit, ALocationThatCouldNotBeSavedGoesAgainWithTheNextSnapshot)
{
    Indicator indicator(false);
    QStringList saved;
    StreamSubscription changes =
        indicator.instances.mainRepository.locationChanges().listen([&](const QString &name) { saved << name; });

    // The main instance does not answer (it is between two orchestrators).
    indicator.cubit->startMoving();
    indicator.cubit->stopMoving(DictationIndicatorLocation::right);
    ASSERT_TRUE(test::pumpUntil([&] { return !indicator.instances.indicatorErrors->reports.isEmpty(); }));
    EXPECT_EQ(indicator.cubit->state().location, DictationIndicatorLocation::right);
    EXPECT_EQ(indicator.cubit->unsavedLocation(), DictationIndicatorLocation::right);

    // A new orchestrator answers and publishes: the location reaches it.
    indicator.instances.mainRepository.listenForActions();
    runTask(indicator.instances.mainRepository.publish(DictationSnapshot::initialSnapshot()));
    ASSERT_TRUE(test::pumpUntil([&] { return !saved.isEmpty(); }));
    EXPECT_EQ(saved, QStringList{"right"});
    ASSERT_TRUE(test::pumpUntil([&] { return !indicator.cubit->unsavedLocation().has_value(); }));

    // Nothing is sent again after that.
    runTask(indicator.instances.mainRepository.publish(DictationSnapshot::initialSnapshot()));
    test::pumpPending();
    EXPECT_EQ(saved.size(), 1);
}

} // namespace
} // namespace qv

#include "apps/desktop/features/dictation/dictation_indicator_feedback.h"
#include "runtime/async/fake_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The feedback with a fake clock, keeping every snapshot it publishes.
class FeedbackTest : public ::testing::Test {
protected:
    FakeClock clock;
    QList<DictationSnapshot> published;
    int finalizing = 0;
    DictationIndicatorFeedback feedback{
        clock,
        {.publish = [this](const DictationSnapshot &s) { published << s; },
         .finalizingCount = [this] { return finalizing; },
         .insertionFailedMessage = [] { return QStringLiteral("Select a text field to dictate into"); }}};

    // One level, then the throttle's interval of time.
    void level(double value)
    {
        feedback.handleAudio(value);
        clock.advance(DictationIndicatorFeedback::kLevelInterval);
    }
};

TEST_F(FeedbackTest, LevelsAreThrottledClampedAndKeptToTheLastNine)
{
    feedback.handleAudio(0.5);
    clock.advance(5ms);
    feedback.handleAudio(0.6);
    ASSERT_EQ(published.size(), 1) << "a level 5 ms after the last one is dropped";
    EXPECT_EQ(published[0].status, DictationStatus::recording);
    EXPECT_EQ(published[0].amplitudes, QList<double>{0.5});

    clock.advance(20ms);
    for (double value : {1.7, -0.2, std::numeric_limits<double>::quiet_NaN(), 0.1, 0.2, 0.3, 0.4, 0.5, 0.6}) {
        level(value);
    }
    EXPECT_EQ(feedback.snapshot().amplitudes, (QList<double>{1.0, 0.0, 0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6}))
        << "ten accepted levels: the last nine, clamped, the newest last";
    level(0.7);
    EXPECT_EQ(feedback.snapshot().amplitudes.first(), 0.0);
    EXPECT_EQ(feedback.snapshot().amplitudes.last(), 0.7);
}

TEST_F(FeedbackTest, ThreeSecondsOfSilenceWarnAndTheFirstLouderLevelEndsTheWarning)
{
    level(DictationIndicatorFeedback::kSilenceLevel); // exactly the threshold: silence starts now
    while (clock.now() - FakeClock::defaultStart() < 3s) {
        EXPECT_FALSE(feedback.snapshot().microphoneSilent);
        level(0.0);
    }
    // A level at 3 s after the silence started.
    level(0.0);
    EXPECT_TRUE(feedback.snapshot().microphoneSilent);
    level(0.01);
    EXPECT_FALSE(feedback.snapshot().microphoneSilent);

    // A new session starts without any silence measured.
    level(0.0);
    clock.advance(3s);
    feedback.clearSilence();
    level(0.0);
    EXPECT_FALSE(feedback.snapshot().microphoneSilent);
}

TEST_F(FeedbackTest, FailureNoticesCountUpAndLastTenSecondsAfterTheLastOne)
{
    finalizing = 2;
    feedback.showSessionFailure();
    clock.advance(6s);
    finalizing = 1;
    feedback.showSessionFailure();
    EXPECT_EQ(feedback.snapshot().failedCount, 2);
    EXPECT_EQ(feedback.snapshot().finalizingCount, 1);
    EXPECT_EQ(feedback.snapshot().notification, DictationNotification{DictationNotificationSeverity::error});

    clock.advance(9s);
    EXPECT_TRUE(feedback.snapshot().notification.has_value()) << "ten seconds after the second notice, not the first";
    clock.advance(1s);
    EXPECT_EQ(feedback.snapshot().notification, std::nullopt);
    EXPECT_EQ(feedback.snapshot().failedCount, 0);

    feedback.showInsertionFailure(QStringLiteral("Blood pressure normal"));
    EXPECT_EQ(feedback.snapshot().notification,
              (DictationNotification{DictationNotificationSeverity::info,
                                     QStringLiteral("Select a text field to dictate into"),
                                     QStringLiteral("Blood pressure normal")}));
    // The next dictation (or the dismiss button) clears the notice at once, and its timer.
    feedback.clearFailure();
    EXPECT_EQ(feedback.snapshot().notification, std::nullopt);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(FeedbackTest, AFailureWhileRecordingShowsIdleWithAnErrorNotice)
{
    feedback.send({.status = DictationStatus::recording, .locked = true});
    level(0.4);
    clock.advance(3s);
    finalizing = 1;
    feedback.showFailure();
    EXPECT_EQ(feedback.snapshot(), (DictationSnapshot{DictationStatus::initial, {}, 1, 0,
                                                      DictationNotification{DictationNotificationSeverity::error},
                                                      false, false}));
    clock.advance(DictationIndicatorFeedback::kNoticeLifetime);
    EXPECT_EQ(feedback.snapshot(), (DictationSnapshot{DictationStatus::initial, {}, 1, 0, std::nullopt, false, false}));
}

TEST_F(FeedbackTest, TheUnavailableSnapshotIsTheLastOneSent)
{
    feedback.send({.status = DictationStatus::recording, .locked = true});
    feedback.showSessionFailure();
    feedback.dispose();
    feedback.handleAudio(0.5);
    feedback.showInsertionFailure(QStringLiteral("late"));
    clock.advance(1min);
    EXPECT_EQ(published.last(), DictationSnapshot::unavailableSnapshot());
    EXPECT_EQ(published.last().status, DictationStatus::unavailable);
    EXPECT_EQ(published.count(DictationSnapshot::unavailableSnapshot()), 1);
}

TEST(DictationSnapshotTest, CopyWithReplacesOnlyWhatItIsGivenAndCanRemoveTheNotice)
{
    const DictationSnapshot withNotice = DictationSnapshot::initialSnapshot().copyWith(
        {.failedCount = 3, .notification = DictationNotification{DictationNotificationSeverity::error}});
    EXPECT_EQ(withNotice.copyWith({.locked = true}).notification, withNotice.notification) << "absent: kept";
    DictationSnapshot::Changes removeNotice;
    removeNotice.notification.emplace(std::nullopt);
    EXPECT_EQ(withNotice.copyWith(removeNotice).notification, std::nullopt) << "given as none: removed";
    EXPECT_EQ(withNotice.copyWith(removeNotice).failedCount, 3);
    EXPECT_EQ(enumName(DictationStatus::unavailable), QStringLiteral("unavailable"));
    EXPECT_EQ(enumName(DictationNotificationSeverity::info), QStringLiteral("info"));
}

} // namespace
} // namespace qv

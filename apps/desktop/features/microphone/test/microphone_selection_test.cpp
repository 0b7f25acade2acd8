#include "apps/desktop/features/microphone/microphone_cubit.h"
#include "apps/desktop/features/microphone/microphone_selection_repository.h"
#include "packages/common/features/realtime_transcription/test/simulated_capture.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <ostream>

namespace qv {

inline void PrintTo(const InputDevice &device, std::ostream *out) { *out << device.id.toStdString(); }
}

// Failure messages show texts as text.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace qv {

namespace {

using namespace std::chrono_literals;
using test::pumpUntil;
using test::runTask;

// The repository over the capture plugin on the simulated audio system, whose devices
// the tests plug in and out by id ("A" is labelled "Mic A").
class MicrophoneSelectionTest : public ::testing::Test {
protected:
    MicrophoneSelectionTest()
    {
        capture.audio.removeDevice(QStringLiteral("mic-usb"));
        capture.audio.removeDevice(QStringLiteral("mic-built-in"));
    }
    ~MicrophoneSelectionTest() override { runTask(repository.dispose()); }

    void plug(const QString &id, std::optional<QString> label = std::nullopt)
    {
        capture.audio.addDevice({.objectId = ++_lastObject, .uniqueId = id,
                                 .name = label.value_or(QStringLiteral("Mic ") + id)});
    }
    void unplug(const QString &id) { capture.audio.removeDevice(id); }

    static InputDevice device(const QString &id) { return {id, QStringLiteral("Mic ") + id}; }

    QStringList deviceIds() const
    {
        QStringList ids;
        for (const InputDevice &d : repository.devices()) {
            ids << d.id;
        }
        return ids;
    }

    // The next poll, and the listing it started.
    void nextPoll()
    {
        const qsizetype listings = capture.platform->calls.count(QStringLiteral("listInputDevices"));
        const int answered = capture.platform->listingsAnswered;
        clock.advance(MicrophoneSelectionRepository::kPollInterval);
        ASSERT_TRUE(pumpUntil([&] { return capture.platform->calls.count(QStringLiteral("listInputDevices")) > listings; }));
        if (capture.platform->failing.isEmpty()) {
            ASSERT_TRUE(pumpUntil([&] { return capture.platform->listingsAnswered > answered; }));
        }
        test::pumpPending(20);
    }

    FakeClock clock;
    test::SimulatedCapture capture{clock};
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    MicrophoneSelectionRepository repository{capture.platform, clock, reporter};

private:
    platform::AudioObjectId _lastObject = 100;
};

TEST_F(MicrophoneSelectionTest, DevicesThatAreNoMicrophonesNeverAppear)
{
    plug(QStringLiteral("A"));
    plug(QStringLiteral("hole"), QStringLiteral("BlackHole 2ch (Virtual)"));
    plug(QStringLiteral("agg"), QStringLiteral("Aggregate Device"));
    plug(QStringLiteral("teams"), QStringLiteral("Microsoft Teams Audio"));
    plug(QStringLiteral("caps"), QStringLiteral("VIRTUAL cable"));
    plug(QStringLiteral("B"));
    runTask(repository.refresh());
    EXPECT_EQ(deviceIds(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_TRUE(reporter->reports.isEmpty());
}

TEST_F(MicrophoneSelectionTest, TheFirstRememberedConnectedDeviceIsSelectedAndPollsFollowPlugging)
{
    plug(QStringLiteral("B"));
    repository.setPickedIds({QStringLiteral("A"), QStringLiteral("B")});
    repository.watch();
    ASSERT_TRUE(pumpUntil([&] { return repository.selected().has_value(); }));
    EXPECT_EQ(repository.selected(), device(QStringLiteral("B")));

    plug(QStringLiteral("A"));
    nextPoll();
    EXPECT_EQ(repository.selected(), device(QStringLiteral("A")));

    unplug(QStringLiteral("A"));
    unplug(QStringLiteral("B"));
    nextPoll();
    EXPECT_EQ(repository.selected(), std::nullopt) << "no remembered device connected: the system default";
    EXPECT_TRUE(repository.devices().isEmpty());
}

TEST_F(MicrophoneSelectionTest, DeviceChangesFireOnlyForADifferentListButTheSelectionIsAlwaysRecomputed)
{
    plug(QStringLiteral("A"));
    plug(QStringLiteral("B"));
    QList<QStringList> published;
    auto listening = repository.deviceChanges().listen([&](const QList<InputDevice> &devices) {
        QStringList ids;
        for (const InputDevice &d : devices) {
            ids << d.id;
        }
        published << ids;
    });
    repository.watch();
    ASSERT_TRUE(pumpUntil([&] { return published.size() == 1; }));

    // Identical list: no event, but the selection is worked out again.
    repository.setPickedIds({QStringLiteral("B")});
    EXPECT_EQ(repository.resolve({}), std::nullopt);
    nextPoll();
    EXPECT_EQ(published.size(), 1);
    EXPECT_EQ(repository.selected(), device(QStringLiteral("B")));

    // Only the order changed: an event.
    unplug(QStringLiteral("A"));
    plug(QStringLiteral("A"));
    nextPoll();
    ASSERT_EQ(published.size(), 2);
    EXPECT_EQ(published.last(), (QStringList{QStringLiteral("B"), QStringLiteral("A")}));

    // A device appears that is remembered: the selection follows without a choice.
    repository.setPickedIds({QStringLiteral("C"), QStringLiteral("B")});
    EXPECT_EQ(repository.selected(), device(QStringLiteral("B")));
    plug(QStringLiteral("C"));
    nextPoll();
    EXPECT_EQ(repository.selected(), device(QStringLiteral("C")));
}

// As the product composes it: the app's platform end itself, whose native end reports
// device changes, so plugging is seen without any time passing and nothing polls.
TEST_F(MicrophoneSelectionTest, ReportedDeviceChangesListAgainWithoutPolling)
{
    auto platform = std::make_shared<RecordPlatformImpl>(capture.app);
    MicrophoneSelectionRepository reported{platform, clock, reporter};
    const auto ids = [&reported] {
        QStringList listed;
        for (const InputDevice &d : reported.devices()) {
            listed << d.id;
        }
        return listed;
    };
    plug(QStringLiteral("A"));
    reported.setPickedIds({QStringLiteral("B")});
    reported.watch();
    ASSERT_TRUE(pumpUntil([&] { return ids() == QStringList{QStringLiteral("A")}; }));
    EXPECT_EQ(clock.pendingTimers(), 0u) << "a timer polls the devices";

    plug(QStringLiteral("B"));
    ASSERT_TRUE(pumpUntil([&] { return reported.selected() == device(QStringLiteral("B")); }));
    unplug(QStringLiteral("A"));
    ASSERT_TRUE(pumpUntil([&] { return ids() == QStringList{QStringLiteral("B")}; }));

    runTask(reported.dispose());
    plug(QStringLiteral("C"));
    test::pumpPending(20);
    EXPECT_EQ(ids(), QStringList{QStringLiteral("B")}) << "a disposed repository went on listing";
    EXPECT_TRUE(reporter->reports.isEmpty());
}

TEST_F(MicrophoneSelectionTest, AChoiceRemembersItFirstThenTheAbsentDevicesAtMostTen)
{
    struct Case {
        const char *name;
        QStringList connected;
        QStringList remembered;
        std::optional<QString> choice;
        QStringList expected;
    };
    QStringList elevenAbsent;
    for (int i = 1; i <= 11; ++i) {
        elevenAbsent << QStringLiteral("gone%1").arg(i);
    }
    const QList<Case> cases = {
        {"a connected device that was not chosen is forgotten",
         {QStringLiteral("A"), QStringLiteral("B")},
         {QStringLiteral("A"), QStringLiteral("C")},
         QStringLiteral("B"),
         {QStringLiteral("B"), QStringLiteral("C")}},
        {"the system default keeps only the absent devices",
         {QStringLiteral("A")},
         {QStringLiteral("A"), QStringLiteral("C")},
         std::nullopt,
         {QStringLiteral("C")}},
        {"the choice and the first nine absent ones",
         {QStringLiteral("N")},
         elevenAbsent,
         QStringLiteral("N"),
         QStringList{QStringLiteral("N")} + elevenAbsent.mid(0, 9)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &id : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("N")}) {
            unplug(id);
        }
        for (const QString &id : c.connected) {
            plug(id);
        }
        runTask(repository.refresh());
        repository.setPickedIds(c.remembered);
        QList<QStringList> saved;
        auto listening = repository.pickedIdsChanges().listen([&](const QStringList &ids) { saved << ids; });
        repository.select(c.choice ? std::optional<InputDevice>(device(*c.choice)) : std::nullopt);
        EXPECT_EQ(repository.pickedIds(), c.expected);
        EXPECT_EQ(saved, QList<QStringList>{c.expected});
        // What the orchestrator stores: the same rule over the stored list.
        EXPECT_EQ(repository.withSelection(c.remembered), c.expected);
    }
}

TEST_F(MicrophoneSelectionTest, AFailedListingIsReportedAndKeepsTheLastListAndSelection)
{
    plug(QStringLiteral("A"));
    repository.setPickedIds({QStringLiteral("A")});
    repository.watch();
    ASSERT_TRUE(pumpUntil([&] { return repository.selected().has_value(); }));

    capture.platform->failing = QStringLiteral("listInputDevices");
    unplug(QStringLiteral("A"));
    nextPoll();
    ASSERT_EQ(reporter->reports.size(), 1);
    EXPECT_EQ(reporter->reports[0], QStringLiteral("MicrophoneSelectionRepository: record: listInputDevices failed."));
    EXPECT_EQ(deviceIds(), QStringList{QStringLiteral("A")});
    EXPECT_EQ(repository.selected(), device(QStringLiteral("A")));

    capture.platform->failing.clear();
    nextPoll();
    EXPECT_TRUE(repository.devices().isEmpty()) << "the next poll tries again";
    EXPECT_EQ(repository.selected(), std::nullopt);
}

TEST_F(MicrophoneSelectionTest, DisposeStopsPollingAndReleasesTheRecorder)
{
    repository.watch();
    ASSERT_TRUE(pumpUntil([&] { return capture.platform->calls.contains(QStringLiteral("listInputDevices")); }));
    runTask(repository.dispose());
    EXPECT_EQ(capture.platform->calls.last(), QStringLiteral("dispose"));
    const qsizetype calls = capture.platform->calls.size();
    clock.advance(10s);
    test::pumpPending();
    EXPECT_EQ(capture.platform->calls.size(), calls);
}

TEST_F(MicrophoneSelectionTest, TheCubitShowsTheRepositoryAndTheUsersChoice)
{
    plug(QStringLiteral("A"));
    plug(QStringLiteral("B"));
    repository.setPickedIds({QStringLiteral("B")});
    MicrophoneCubit cubit(repository, nullptr);
    EXPECT_EQ(cubit.state(), MicrophoneState{});
    EXPECT_TRUE(cubit.state().busy);

    runTask(cubit.initialize());
    EXPECT_EQ(cubit.state(), (MicrophoneState{{device(QStringLiteral("A")), device(QStringLiteral("B"))},
                                              device(QStringLiteral("B")), false}));

    cubit.select(std::nullopt);
    EXPECT_EQ(cubit.state().selected, std::nullopt);
    EXPECT_EQ(repository.pickedIds(), QStringList{}) << "both connected, none chosen";

    // A device change reaches the state.
    unplug(QStringLiteral("A"));
    runTask(repository.refresh());
    EXPECT_EQ(cubit.state().devices, QList<InputDevice>{device(QStringLiteral("B"))});

    runTask(cubit.close());
    plug(QStringLiteral("A"));
    runTask(repository.refresh());
    EXPECT_EQ(cubit.state().devices, QList<InputDevice>{device(QStringLiteral("B"))}) << "closed: no more states";
}

} // namespace
} // namespace qv

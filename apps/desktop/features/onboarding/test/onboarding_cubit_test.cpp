/*
 * Drives the onboarding cubit through its steps from goals to selection, and checks the published
 * state, the shortcut demo mode, the stored completion flag and the simulated capture. The first
 * two tests exercise the plain state value without a cubit. The others start from a cubit that the
 * fixture has already initialized, and move it with the same operations the screens would call.
 * Finished operations run through runTask, while effects that arrive later, such as a settings
 * write or the end of a capture, are awaited with pumpUntil. The last group holds the device
 * listing or the capture start at a closed door, so that leaving the step can overtake a start
 * that is still pending.
 */
#include "apps/desktop/features/onboarding/test/onboarding_fixture.h"

#include <functional>

namespace qv::test {
namespace {

using Step = OnboardingStep;

// The base constructor has already initialized the shortcuts and refreshed the settings, so
// initialize() finds a filled cache here. Test bodies therefore begin with an initialized cubit.
class OnboardingCubitTest : public OnboardingSession {
protected:
    OnboardingCubitTest()
    {
        makeCubit();
        runTask(cubit->initialize());
    }
};

// Blank input passes because the number is optional. Otherwise the digits decide, 7 to 15 of them,
// and separators do not count: "+41 (0)79 123 45 67" has 12 digits and passes, while "123456" has
// 6 and fails.
TEST(OnboardingStateTest, PhoneNumbers)
{
    struct Case {
        const char *number;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"   ", true},
        {"123456", false},           // 6 digits
        {"1234567", true},           // 7 digits
        {"+1234567", true},          // leading plus
        {"+41 79 123 45 67", true},
        {"  +41 79 123 45 67  ", true}, // white space around is ignored
        {"079.123.45.67", true},
        {"079-123-45-67", true},
        {"(079) 123 45 67", true},   // a group in parentheses
        {"+41 (0)79 123 45 67", true},
        {"1234567890123456", false}, // 16 digits
        {"123456789012345", true},   // 15 digits
        {"079  123 45 67", false},   // two separators in a row
        {"079 -123 45 67", false},
        {"079 123 45 67-", false},   // trailing separator
        {"079 123 45 6a", false},    // a letter
        {"079+1234567", false},      // a plus that is not first
        {"++41791234567", false},
        {"(079 123 45 67", false},   // unbalanced parenthesis
        {"079/123 45 67", false},
    };
    for (const Case &c : cases) {
        OnboardingState state;
        state.phoneNumber = QString::fromUtf8(c.number);
        // The number is streamed into the message because the loop runs all rows under one
        // expectation, and a failure would otherwise not tell which row broke.
        EXPECT_EQ(state.isPhoneNumberValid(), c.valid) << '"' << c.number << '"';
    }
}

TEST(OnboardingStateTest, CopyWithKeepsWhatIsNotGivenAndTellsNoneFromAbsent)
{
    OnboardingState state;
    state.selectedMicrophone = InputDevice{QStringLiteral("mic"), QStringLiteral("Mic")};
    state.microphoneTestError = QStringLiteral("broken");
    state.countryCode = QStringLiteral("CH");
    state.companySize = CompanySize::twoToFour;

    // The designated initializer names just the field to change. What is left out must come
    // through from the old state, including the optional fields that already hold a value.
    const OnboardingState kept = state.copyWith({.name = QStringLiteral("Anna")});
    EXPECT_EQ(kept.name, QStringLiteral("Anna"));
    EXPECT_EQ(kept.selectedMicrophone, state.selectedMicrophone);
    EXPECT_EQ(kept.microphoneTestError, state.microphoneTestError);

    // Here the microphone is given, but as an empty optional. That must clear the selection,
    // whereas leaving the field out, as above, keeps it.
    EXPECT_EQ(state.copyWith({.selectedMicrophone = std::optional<InputDevice>()}).selectedMicrophone, std::nullopt);
    // The clear flag wins over an error given with it.
    EXPECT_EQ(state.copyWith({.microphoneTestError = QStringLiteral("other"), .clearMicrophoneTestError = true})
                  .microphoneTestError,
              std::nullopt);
    // Country and size can be changed but not reset.
    const OnboardingState unchanged = state.copyWith({.countryCode = std::nullopt, .companySize = std::nullopt});
    // For these two fields a given nullopt means the same as a missing one, unlike the microphone:
    // "CH" and twoToFour survive.
    EXPECT_EQ(unchanged.countryCode, QStringLiteral("CH"));
    EXPECT_EQ(unchanged.companySize, CompanySize::twoToFour);
}

TEST_F(OnboardingCubitTest, ANewUserStartsAtGoalsInDemoMode)
{
    EXPECT_TRUE(state().initialized);
    EXPECT_FALSE(state().completed);
    EXPECT_EQ(state().step, Step::goals);
    // Demo mode belongs to the shortcut repository, not to the cubit's state, so it is checked
    // separately from the step.
    EXPECT_TRUE(shortcutRepository->demoMode());
}

TEST_F(OnboardingCubitTest, TheStoredFlagIsReadFromTheCacheOnly)
{
    UserSettingsUpdate update;
    update.desktopOnboardingCompleted = true;
    // The update goes through the repository that the next cubit shares, so the flag is in place
    // before that cubit exists.
    runTask(settings.repository->updateUserSettings(update));
    runTask(cubit->close());

    makeCubit();
    // Constructing the cubit reads nothing yet; the flag shows up in the state after initialize().
    EXPECT_FALSE(state().initialized);
    runTask(cubit->initialize());
    EXPECT_TRUE(state().initialized);
    EXPECT_TRUE(state().completed);
    // The first cubit had switched demo mode on in the shared repository. For a user who is
    // already done, it must be off again.
    EXPECT_FALSE(shortcutRepository->demoMode());
}

TEST_F(OnboardingCubitTest, ForwardTransitionsWithTheirGuardsAndDemoMode)
{
    struct Row {
        const char *operation;
        std::function<void()> run;
        Step step;
        bool demoMode;
    };
    // The rows run in order on one cubit, so each starts where the previous one ended and
    // reordering them changes their meaning. The first four are refused and stay on goals, two of
    // them although the needed name or company size has just been filled in. Demo mode ends on
    // reaching practice, where real dictation is needed to go on.
    const std::vector<Row> rows = {
        {"confirmGoals without a goal", [&] { runTask(cubit->confirmGoals()); }, Step::goals, true},
        {"completeOnboarding on goals", [&] { runTask(cubit->completeOnboarding()); }, Step::goals, true},
        {"confirmProfile off its step", [&] { cubit->updateName(QStringLiteral("Anna")); cubit->confirmProfile(); },
         Step::goals, true},
        {"confirmCompany off its step",
         [&] { cubit->updateCompanySize(CompanySize::justMyself); cubit->confirmCompany(); }, Step::goals, true},
        {"confirmGoals", [&] { cubit->toggleGoal(OnboardingGoal::takingNotes); runTask(cubit->confirmGoals()); },
         Step::microphoneTest, true},
        {"confirmMicrophoneTest", [&] { runTask(cubit->confirmMicrophoneTest()); }, Step::shortcutTest, true},
        {"confirmShortcutTest", [&] { runTask(cubit->confirmShortcutTest()); }, Step::doubleTapShortcutTest, true},
        {"confirmDoubleTapShortcutTest", [&] { runTask(cubit->confirmDoubleTapShortcutTest()); }, Step::practice,
         false},
        {"confirmPractice with a blank text",
         [&] { cubit->updatePracticeText(QStringLiteral("  ")); runTask(cubit->confirmPractice()); }, Step::practice,
         false},
        {"confirmPractice", [&] { cubit->updatePracticeText(QStringLiteral("Hi")); runTask(cubit->confirmPractice()); },
         Step::selection, false},
    };
    for (const Row &row : rows) {
        row.run();
        EXPECT_EQ(state().step, row.step) << row.operation;
        EXPECT_EQ(shortcutRepository->demoMode(), row.demoMode) << row.operation;
        EXPECT_FALSE(state().completed) << row.operation;
    }
    // Arriving at the selection step has supplied the localized sample as the text to work on.
    EXPECT_EQ(state().selectionText, locale.t().desktop().onboarding().selection().sampleText());
}

TEST_F(OnboardingCubitTest, BackTable)
{
    struct Row {
        Step from;
        Step to;
        bool demoModeAfter;
    };
    // Demo mode follows the step that is reached: going back from practice switches it on again,
    // while going back from selection lands on practice, where it stays off. On goals there is
    // nothing before, so the step does not change.
    const Row rows[] = {
        {Step::goals, Step::goals, true},
        {Step::microphoneTest, Step::goals, true},
        {Step::shortcutTest, Step::microphoneTest, true},
        {Step::doubleTapShortcutTest, Step::shortcutTest, true},
        {Step::practice, Step::doubleTapShortcutTest, true},
        {Step::selection, Step::practice, false},
    };
    for (const Row &row : rows) {
        // walkTo() begins by confirming goals, so each row needs a cubit that stands on goals.
        restart();
        walkTo(row.from);
        // Help is opened before going back so that the last check means something: with help
        // closed from the start it would pass without goBack() doing anything.
        cubit->showShortcutHelp();
        runTask(cubit->goBack());
        EXPECT_EQ(state().step, row.to) << toString(row.from).toStdString();
        EXPECT_EQ(shortcutRepository->demoMode(), row.demoModeAfter) << toString(row.from).toStdString();
        EXPECT_FALSE(state().shortcutHelpVisible) << toString(row.from).toStdString();
    }
}

TEST_F(OnboardingCubitTest, BackToTheMicrophoneTestListsAndListensAgain)
{
    walkTo(Step::shortcutTest);
    EXPECT_FALSE(captureRunning());
    // The door has already counted the listings of the walk, so the test compares with this number
    // instead of expecting a fixed count.
    const int listings = platform->listing.arrived;
    runTask(cubit->goBack());
    EXPECT_EQ(state().step, Step::microphoneTest);
    EXPECT_GT(platform->listing.arrived, listings);
    EXPECT_TRUE(pumpUntil([&] { return captureRunning(); }));
    EXPECT_FALSE(state().microphoneTestBusy);
}

TEST_F(OnboardingCubitTest, CompletionStoresTheFlagWithoutWaitingAndEndsDemoMode)
{
    walkTo(Step::microphoneTest);
    runTask(cubit->completeOnboarding());
    EXPECT_TRUE(state().completed);
    EXPECT_FALSE(shortcutRepository->demoMode());
    EXPECT_FALSE(captureRunning());
    // The stored record is polled because completeOnboarding() returns before the write has
    // reached the back end. A missing record or key compares unequal to true and simply keeps the
    // wait going.
    ASSERT_TRUE(pumpUntil([&] {
        const auto record = backEnd.settingsRecord();
        return record && record->value("desktop_onboarding_completed", Json()) == Json(true);
    }));
    EXPECT_TRUE(reporter->reports.isEmpty()) << reporter->reports.join(u'\n').toStdString();
}

TEST_F(OnboardingCubitTest, AFailedCompletionWriteIsReportedAndTheUserGoesOn)
{
    // The fault hits one settings mutation. It is set before the walk so that it is in place when
    // completion sends its write.
    backEnd.standIn.injectFault({.kind = devcloud::GraphQLStandIn::Fault::Kind::graphQLErrors,
                                 .operation = QStringLiteral("updateUserSettingsEntity"),
                                 .times = 1,
                                 .message = QStringLiteral("Network error")});
    walkTo(Step::shortcutTest);
    runTask(cubit->completeOnboarding());
    EXPECT_TRUE(state().completed);
    // The state is already completed at this point; the failure arrives later, through the
    // reporter instead of the caller.
    ASSERT_TRUE(pumpUntil([&] { return !reporter->reports.isEmpty(); }));
    EXPECT_EQ(reporter->origins.first(), QStringLiteral("OnboardingCubit"));
}

TEST_F(OnboardingCubitTest, ShortcutPressesCountOnlyOnTheShortcutStep)
{
    // Presses on the microphone step must leave no trace, or the shortcut step would open with its
    // test already passed.
    walkTo(Step::microphoneTest);
    nativeSays("pressed");
    nativeSays("released");
    EXPECT_FALSE(state().shortcutRegistered);

    runTask(cubit->confirmMicrophoneTest());
    nativeSays("pressed");
    EXPECT_TRUE(state().shortcutPressed);
    EXPECT_TRUE(state().shortcutRegistered);
    nativeSays("released");
    EXPECT_FALSE(state().shortcutPressed);
    EXPECT_TRUE(state().shortcutRegistered);

    // A double tap on the shortcut step leaves the double-tap flag alone.
    doubleTap();
    EXPECT_FALSE(state().doubleTapRegistered);
    // The combination is still down when the step changes. The new step must not inherit the
    // pressed flag, and the late release must do no harm.
    nativeSays("pressed");
    runTask(cubit->confirmShortcutTest());
    EXPECT_FALSE(state().shortcutPressed);
    nativeSays("released");
    // A full second separates this release from the next press. doubleTap() leaves 100 ms between
    // its taps, so without the gap the two could be taken for one double tap.
    clock.advance(std::chrono::seconds(1));
    pumpPending();

    // Only a lock counts on the double-tap step: not a hold, nor a tap.
    nativeSays("pressed");
    clock.advance(std::chrono::seconds(1));
    nativeSays("released");
    clock.advance(std::chrono::seconds(1));
    // This tap lasts 50 ms, as long as those in doubleTap(), but has a second of silence on both
    // sides, so it stays a single tap.
    nativeSays("pressed");
    clock.advance(std::chrono::milliseconds(50));
    nativeSays("released");
    clock.advance(std::chrono::seconds(1));
    pumpPending();
    EXPECT_FALSE(state().doubleTapRegistered);
    doubleTap();
    EXPECT_TRUE(state().doubleTapRegistered);
}

TEST_F(OnboardingCubitTest, SelectionPracticeCountsOnlyADictatedEdit)
{
    walkTo(Step::selection);
    // Kept for the last check, which proves that the text found after going back and forth is not
    // the sample.
    const QString sample = state().selectionText;
    cubit->updateSelectionText(QStringLiteral("Typed by hand."));
    EXPECT_FALSE(state().selectionEdited);

    // A discarded dictation (a short tap) inserts nothing and does not count.
    nativeSays("pressed");
    clock.advance(std::chrono::milliseconds(50));
    nativeSays("released");
    clock.advance(std::chrono::seconds(1));
    pumpPending();
    cubit->updateSelectionText(QStringLiteral("Typed again."));
    EXPECT_FALSE(state().selectionEdited);

    // Held for a second, the press becomes a real dictation. The text changes while the
    // combination is still down, and that is what makes the edit count.
    nativeSays("pressed");
    clock.advance(std::chrono::seconds(1));
    pumpPending();
    cubit->updateSelectionText(QStringLiteral("Made more direct."));
    EXPECT_TRUE(state().selectionEdited);
    nativeSays("released");

    // Back and forth keeps the edited text and the flag.
    runTask(cubit->goBack());
    // walkTo() left "Hello" as the practice text, so the step can be confirmed again without new
    // input. Entering selection a second time must not put the sample back over the edited text.
    runTask(cubit->confirmPractice());
    EXPECT_EQ(state().selectionText, QStringLiteral("Made more direct."));
    EXPECT_TRUE(state().selectionEdited);
    EXPECT_NE(state().selectionText, sample);
}

// The microphone test on the simulated capture.
class MicrophoneTestStep : public OnboardingCubitTest {};

TEST_F(MicrophoneTestStep, LevelsFillTheLastNineAndALoudOneIsHeard)
{
    enterMicrophoneTest();
    EXPECT_FALSE(state().microphoneTestBusy);
    EXPECT_EQ(state().microphones.size(), 2);
    ASSERT_TRUE(pumpUntil([&] { return captureRunning(); }));
    EXPECT_EQ(capture.platform->lastConfig, MicrophoneTestRepository::configFor(std::nullopt));

    // Three chunks at 0.01 fill the level list but stay below the loudness that counts as heard;
    // 0.03 then lies above it.
    for (int i = 0; i < 3; ++i) {
        speak(0.01);
    }
    EXPECT_FALSE(state().microphoneHeard);
    EXPECT_EQ(state().microphoneLevels.size(), 3);
    speak(0.03);
    EXPECT_TRUE(state().microphoneHeard);
    // These ten levels run from 0.001 to 0.010. With four before them, 14 have arrived and the
    // last nine remain, so the first is 0.002 and the last 0.010. The values rise because speak()
    // waits for the list to change, and a full list of equal levels would look the same after
    // another one. Once heard, the flag stays although the remaining levels are all quiet.
    for (int i = 0; i < 10; ++i) {
        speak(0.001 * (i + 1));
    }
    EXPECT_TRUE(state().microphoneHeard);
    ASSERT_EQ(state().microphoneLevels.size(), OnboardingState::kMicrophoneLevelCount);
    EXPECT_NEAR(state().microphoneLevels.first(), 0.002, 1e-3);
    EXPECT_NEAR(state().microphoneLevels.last(), 0.010, 1e-3);
}

TEST_F(MicrophoneTestStep, ADeviceChangeRestartsTheTestOnIt)
{
    enterMicrophoneTest();
    speak(0.1);
    ASSERT_TRUE(state().microphoneHeard);
    // The device is picked by its id, so the test does not depend on the order of the listing.
    const InputDevice usb = state().microphones.first().id == QStringLiteral("mic-usb") ? state().microphones.first()
                                                                                        : state().microphones.last();
    runTask(cubit->selectMicrophone(usb));
    EXPECT_EQ(microphones->selected(), usb);
    EXPECT_EQ(state().selectedMicrophone, usb);
    // What was heard on the old device says nothing about the new one, so the flag and the levels
    // start over.
    EXPECT_FALSE(state().microphoneHeard);
    EXPECT_TRUE(state().microphoneLevels.isEmpty());
    EXPECT_FALSE(state().microphoneTestBusy);
    EXPECT_EQ(capture.recordingDevice(), QStringLiteral("mic-usb"));

    // The system default again: the shared selection is none.
    runTask(cubit->selectMicrophone(std::nullopt));
    EXPECT_EQ(microphones->selected(), std::nullopt);
    EXPECT_EQ(capture.recordingDevice(), QStringLiteral("mic-built-in"));
}

TEST_F(MicrophoneTestStep, FailuresShowTheirTexts)
{
    const auto &errors = locale.t().desktop().onboarding().errors();

    // No microphone at all.
    capture.audio.removeDevice(QStringLiteral("mic-usb"));
    // With both devices gone the step is still entered and shows its text. The observer gets no
    // error, since an empty listing is an answer and not a failure.
    capture.audio.removeDevice(QStringLiteral("mic-built-in"));
    enterMicrophoneTest();
    EXPECT_EQ(state().microphoneTestError, errors.noMicrophone());
    EXPECT_FALSE(state().microphoneTestBusy);
    EXPECT_TRUE(state().microphones.isEmpty());
    EXPECT_FALSE(captureRunning());
    EXPECT_TRUE(observer.errors.isEmpty());

    // Capture cannot start on the device.
    capture.audio.addDevice({.objectId = 41, .uniqueId = QStringLiteral("mic-usb"), .name = QStringLiteral("USB Mic")});
    capture.platform->failing = QStringLiteral("startStream");
    // Leaving and entering again makes the cubit list the devices anew and find the one just
    // added. The goal chosen earlier is kept, so confirmGoals() passes without another choice.
    runTask(cubit->goBack());
    runTask(cubit->confirmGoals());
    EXPECT_EQ(state().microphoneTestError, errors.microphoneListen());
    EXPECT_FALSE(state().microphoneTestBusy);
    EXPECT_FALSE(state().microphoneHeard);
    EXPECT_EQ(observer.errors.size(), 1);

    // Choosing a device retries and clears the error; then the stream breaks.
    capture.platform->failing.clear();
    runTask(cubit->selectMicrophone(state().microphones.first()));
    EXPECT_EQ(state().microphoneTestError, std::nullopt);
    speak(0.2);
    EXPECT_TRUE(state().microphoneHeard);
    // The error travels through the recorder's chunk stream into the tester's levels and from
    // there to the cubit, which shows another text than for a failed start.
    platform->breakRecording();
    ASSERT_TRUE(pumpUntil([&] { return state().microphoneTestError.has_value(); }));
    EXPECT_EQ(state().microphoneTestError, errors.microphoneStopped());
    EXPECT_FALSE(state().microphoneHeard);
    // The count adds up over the test: one error from the failed start and one from the broken
    // stream.
    EXPECT_EQ(observer.errors.size(), 2);
}

TEST_F(MicrophoneTestStep, LeavingTheStepStopsTheCapture)
{
    struct Way {
        const char *name;
        std::function<void()> leave;
    };
    const Way ways[] = {
        {"Continue", [&] { runTask(cubit->confirmMicrophoneTest()); }},
        {"Back", [&] { runTask(cubit->goBack()); }},
        {"Skip", [&] { runTask(cubit->completeOnboarding()); }},
        {"close", [&] { runTask(cubit->close()); }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        // A closed cubit is simply replaced. One that has moved on goes through restart(), which
        // also takes back a stored completion. After Back the cubit already stands on goals and is
        // used again.
        if (cubit->isClosed()) {
            makeCubit();
            runTask(cubit->initialize());
        } else if (state().step != Step::goals || state().completed) {
            restart();
        }
        enterMicrophoneTest();
        speak(0.1);
        way.leave();
        EXPECT_TRUE(pumpUntil([&] { return !captureRunning(); }));
        // The extra pumping gives late work the chance to start a capture again, which the second
        // check would then catch.
        pumpPending(20);
        EXPECT_FALSE(captureRunning());
        if (!cubit->isClosed()) {
            EXPECT_FALSE(state().microphoneHeard);
            EXPECT_TRUE(state().microphoneLevels.isEmpty());
        }
    }
}

TEST_F(MicrophoneTestStep, BackOrSkipWhileListingOrStartingLeavesNoCaptureRunning)
{
    struct Case {
        const char *name;
        bool holdListing;
        bool skip;
    };
    const Case cases[] = {
        {"Back while listing", true, false},
        {"Skip while listing", true, true},
        {"Back while starting", false, false},
        {"Skip while starting", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (state().step != Step::goals || state().completed) {
            restart();
        }
        Door &door = c.holdListing ? platform->listing : platform->starting;
        // The door is shut before confirmGoals() runs, so the task gets stuck at the listing or at
        // the start, depending on the case.
        door.closed = true;
        const int before = door.arrived;
        if (state().goals.isEmpty()) {
            cubit->toggleGoal(OnboardingGoal::writingEmails);
        }
        // The task is kept instead of run to its end, since it cannot finish while the door is
        // closed. The arrival count tells when it has got there.
        auto entering = cubit->confirmGoals();
        ASSERT_TRUE(pumpUntil([&] { return door.arrived > before; }));
        EXPECT_TRUE(state().microphoneTestBusy);

        // Both ways out must finish while the door is still closed. If they waited for the device,
        // runTask could not return here.
        if (c.skip) {
            runTask(cubit->completeOnboarding());
        } else {
            runTask(cubit->goBack());
        }
        door.open();
        // The overtaken entry now resumes and must end without undoing the step or the completion
        // that was set meanwhile.
        runTask(std::move(entering));
        // A held start reaches the device after all; the stop queued behind it ends it.
        if (!c.holdListing) {
            EXPECT_TRUE(pumpUntil([&] { return capture.platform->calls.endsWith(QStringLiteral("stop")); }));
        }
        EXPECT_TRUE(pumpUntil([&] { return !captureRunning(); }));
        pumpPending(20);
        EXPECT_FALSE(captureRunning());
        EXPECT_FALSE(cubit->microphoneTester() && cubit->microphoneTester()->isRecording());
        // Skipping marks the onboarding completed but leaves the step where it was; going back
        // changes the step and completes nothing.
        EXPECT_EQ(state().step, c.skip ? Step::microphoneTest : Step::goals);
        EXPECT_EQ(state().completed, c.skip);
    }
}

TEST_F(MicrophoneTestStep, TheTestersStopEndsACaptureStillStarting)
{
    // The tester is used directly on the holdable platform, without a cubit, so the result rests
    // on its own handling of a stop during a start.
    MicrophoneTestRepository tester(platform);
    platform->starting.closed = true;
    const int before = platform->starting.arrived;
    auto listening = tester.listen(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return platform->starting.arrived > before; }));
    // stop() is called while listen() still waits at the door, which makes that start stale. Both
    // tasks must finish once the door opens, and listen() ends without an error although its
    // capture is not kept.
    auto stopping = tester.stop();
    platform->starting.open();
    runTask(std::move(listening));
    runTask(std::move(stopping));
    // The start reaches the device, then the stop queued behind it.
    EXPECT_TRUE(pumpUntil([&] { return capture.platform->calls.endsWith(QStringLiteral("stop")); }));
    EXPECT_TRUE(pumpUntil([&] { return !captureRunning(); }));
    EXPECT_FALSE(tester.isRecording());
    runTask(tester.dispose());
}

} // namespace
} // namespace qv::test

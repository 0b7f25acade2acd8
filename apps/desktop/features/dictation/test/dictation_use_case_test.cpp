/*
 * Drives a real DictationUseCase from end to end with fakes around it. Shortcut events enter
 * through the host end of a linked messenger pair, FakeEngine hands out scripted sessions, and the
 * resulting text goes back over the text-insertion channel into a SimulatedField. The tests then
 * read the outcome from that field, the indicator's snapshots, the announced texts, analytics
 * events, error reports and traces. Delays are driven by a FakeClock, so a test has to advance it
 * and pump pending tasks before it checks anything. The field and the `spoken` script are filled
 * before start(), which builds the use case; later script changes go to the engine directly.
 */
#include "apps/desktop/features/dictation/dictation_sound_repository.h"
#include "apps/desktop/features/dictation/dictation_use_case.h"
#include "apps/desktop/features/microphone/microphone_selection_repository.h"
#include "packages/capturio_platform_interface/record_platform.h"
#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/dictation/dictation_shortcut_service.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/features/settings/test/settings_test_support.h"
#include "packages/common/services/analytics/analytics_service.h"
#include "packages/crash_reporting/test/recording_tracer.h"
#include "runtime/async/fake_clock.h"
#include "runtime/async/spawn.h"
#include "runtime/channels/channel_errors.h"
#include "runtime/channels/method_channel.h"
#include "testkit/testkit.h"

#include <QCborArray>

#include <gtest/gtest.h>

#include <deque>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::pumpPending;
using test::pumpUntil;
using test::runTask;

// Flattens each event into one string so that a test can look for it with a plain contains(), for
// example "dictation_started(mode=dictate)".
class RecordingAnalytics final : public AnalyticsService {
public:
    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters> parameters) override
    {
        // An event without parameters is stored as its bare name, with no empty brackets. Double
        // quotes are stripped from the described parameters so that the expected strings stay
        // readable.
        events << (parameters ? name + QStringLiteral("(") + describeParameters(*parameters).remove(u'"') + QStringLiteral(")") : name);
        co_return;
    }
    QStringList events;
};

class SilentPlayer final : public SoundPlayer {
public:
    QCoro::Task<void> initialize() override { co_return; }
    // Pre-increment makes the first source 1 and gives each later load its own number, so two
    // assets never share a source.
    QCoro::Task<SoundSource> loadAsset(QString) override { co_return SoundSource{++_next}; }
    void play(SoundSource) override { ++played; }
    QCoro::Task<void> disposeSource(SoundSource) override { co_return; }
    QCoro::Task<void> deinitialize() override { co_return; }
    int played = 0;

private:
    std::uint64_t _next = 0;
};

// The indicator window as the orchestrator sees it: keeps what it was sent.
class FakeIndicator final : public DictationIndicatorControl {
public:
    // The parameter hides the member of the same name, hence the explicit `this`.
    void setLocation(std::optional<QString> location) override { this->location = location; }
    void listenForActions() override { listening = true; }
    QCoro::Task<bool> show() override { co_return true; }
    QCoro::Task<void> publish(DictationSnapshot snapshot) override
    {
        // Snapshots are appended and not overwritten: back() is what the indicator shows now, and
        // the whole list lets statuses() rebuild the sequence.
        snapshots.push_back(snapshot);
        co_return;
    }
    Stream<DictationIndicatorAction> actions() const override { return actionsController.stream(); }
    Stream<QString> locationChanges() const override { return locationsController.stream(); }

    std::optional<QString> location;
    bool listening = false;
    std::vector<DictationSnapshot> snapshots;
    StreamController<DictationIndicatorAction> actionsController =
        StreamController<DictationIndicatorAction>::broadcast(Delivery::Sync);
    StreamController<QString> locationsController = StreamController<QString>::broadcast(Delivery::Sync);
};

// A session of the fake engine. Its stop asks for the selection and the context the way
// the engine does when it corrects the text, then delivers what the test scripted.
class FakeSession final : public RealtimeDictationSession {
public:
    // Keeps the two providers without calling them. They run in stop(), so the session sees the
    // field as it is when the dictation ends, not when it began.
    FakeSession(QString spoken, RealtimeTranscriptionRepository::ContextProvider context,
                RealtimeTranscriptionRepository::SelectedText selection)
        : spoken(std::move(spoken)), _context(std::move(context)), _selection(std::move(selection))
    {
    }

    Stream<TranscriptionEvent> events() const override { return eventsController.stream(); }
    Stream<double> audioLevel() const override { return levels.stream(); }
    // Marks the session as stopped first, then reads selection and context, then ends in one of
    // three ways: closed without text, closed after an error, or closed after one committed text.
    // Each path closes the stream, which is how the listener learns that nothing more will come.
    QCoro::Task<void> stop() override
    {
        stopped = true;
        if (holdStop) {
            Completer<void> hold = *holdStop;
            co_await hold.future();
        }
        // A value here means the user had text selected, which turns the spoken words into an edit
        // instruction further down.
        const std::optional<QString> selected = co_await _selection();
        const std::optional<TranscriptContext> around = co_await _context();
        contextSeen = around;
        // Nothing was said: the stream closes without a commit. This differs from "!delete", which
        // does commit a text, though an empty one.
        if (spoken.isEmpty()) {
            eventsController.close();
            co_return;
        }
        // A script word, not speech: the session reports an error and closes without committing a
        // text.
        if (spoken == u"!error") {
            TranscriptionError error;
            error.errorMessage = QString::fromLatin1(transcription_errors::kNoEditInstructions);
            eventsController.add(error);
            eventsController.close();
            co_return;
        }
        // The correction service's answer: in edit mode the instruction applied to the
        // selection; "!delete" removes it.
        const QString text = spoken == u"!delete" ? QString()
                             : selected           ? QStringLiteral("%1 → %2").arg(*selected, spoken)
                                                  : spoken;
        // With "müde" selected and "wach" spoken the committed text is "müde → wach"; without a
        // selection it is just "wach". The arrow shows a test that both selection and instruction
        // arrived.
        eventsController.add(TranscriptionCommittedText{text});
        eventsController.close();
    }
    QCoro::Task<void> cancel() override
    {
        cancelled = true;
        // "!late": the engine still reports a failure after the cancel.
        if (spoken != u"!late") {
            // For "!late" the stream stays open, and the test that uses it adds the failure and
            // closes the stream itself.
            eventsController.close();
        }
        co_return;
    }

    QString spoken;
    bool stopped = false;
    bool cancelled = false;
    std::optional<Completer<void>> holdStop;
    std::optional<TranscriptContext> contextSeen;
    StreamController<TranscriptionEvent> eventsController = StreamController<TranscriptionEvent>::single(Delivery::Sync);
    StreamController<double> levels = StreamController<double>::broadcast(Delivery::Sync);

private:
    RealtimeTranscriptionRepository::ContextProvider _context;
    RealtimeTranscriptionRepository::SelectedText _selection;
};

// Hands out one FakeSession per successful start, each taking the next entry of `spoken`. A test
// can hold a start open with `holdStart` or make it throw with `startFailure`.
class FakeEngine final : public DictationSessionEngine {
public:
    QCoro::Task<std::shared_ptr<RealtimeDictationSession>> startDictation(
        RealtimeTranscriptionSessionConfig configuration, RealtimeTranscriptionRepository::ContextProvider contextProvider,
        RealtimeTranscriptionRepository::SelectedText selectedText) override
    {
        // Recorded before the hold and the failure, so a test can tell a start that is pending or
        // failed (one configuration, no session) from one that was never asked for.
        configurations.push_back(configuration);
        if (holdStart) {
            // The copy lives in the coroutine frame while the start is suspended. It shares its
            // state with the member, so completing `holdStart` from the test resumes this wait.
            Completer<void> hold = *holdStart;
            co_await hold.future();
        }
        // Thrown before a session is made and before the script is popped, so a failed start uses
        // up no entry of `spoken`.
        if (startFailure) {
            throw Error(startFailure->toStdString());
        }
        // An exhausted script gives a session with empty speech, which ends without a text when it
        // is stopped.
        auto session = std::make_shared<FakeSession>(spoken.empty() ? QString() : spoken.front(),
                                                     std::move(contextProvider), std::move(selectedText));
        // pop_front() on an empty deque is undefined behaviour, so the exhausted script needs this
        // check.
        if (!spoken.empty()) {
            spoken.pop_front();
        }
        // Shared ownership lets a test inspect a session, or add events to it, after the use case
        // has let go of it.
        sessions.push_back(session);
        capture.setValue(true);
        co_return session;
    }
    QCoro::Task<void> releasePausedCapture() override { co_return; }
    ValueNotifier<bool> &capturing() override { return capture; }
    QCoro::Task<void> dispose() override
    {
        disposed = true;
        co_return;
    }

    std::deque<QString> spoken;
    std::optional<Completer<void>> holdStart;
    std::optional<QString> startFailure;
    std::vector<RealtimeTranscriptionSessionConfig> configurations;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    ValueNotifier<bool> capture{false};
    bool disposed = false;
};

// The frontmost application's text field as the native text-insertion channel serves it.
struct SimulatedField {
    QString text;
    // Positions count QString's UTF-16 units. A length of 0 means a plain cursor at the start
    // position.
    qsizetype selectionStart = 0;
    qsizetype selectionLength = 0;
    // A refusal code for insertions ("no-text-field", "not-read", ...), or none.
    std::optional<QString> refuse;

    // Answers one channel call from the current state of the field. Only insertText changes that
    // state.
    QCborValue answer(const MethodCall &call)
    {
        if (call.method == u"selectedText") {
            // A bare cursor answers null and not an empty string. That is the difference between
            // plain dictation and an edit of selected text.
            return selectionLength > 0 ? QCborValue(text.mid(selectionStart, selectionLength)) : QCborValue(nullptr);
        }
        if (call.method == u"textAround") {
            // The selection itself belongs to neither half. "Befund: " with the cursor at 8 gives
            // "Befund: " and an empty string.
            return QCborArray{text.left(selectionStart), text.mid(selectionStart + selectionLength)};
        }
        if (call.method == u"insertText") {
            // The refusal comes before the text is touched, so a refused insertion leaves the
            // field and its selection as they were.
            if (refuse) {
                throw PlatformException(*refuse, QStringLiteral("Text was not inserted."));
            }
            const QString inserted = call.arguments.toString();
            // Replaces the selection, or inserts at the cursor when the length is 0. In "Der
            // Patient ist müde." start 16 and length 4 cover "müde"; putting in the 11 characters
            // of "müde → wach" moves the cursor to 27.
            text.replace(selectionStart, selectionLength, inserted);
            selectionStart += inserted.size();
            selectionLength = 0;
            return QCborValue(nullptr);
        }
        // An unexpected method fails instead of answering null, so a further call on this channel
        // needs its own branch above.
        throw MethodNotImplemented(QString::fromLatin1(kTextInsertionChannel), call.method);
    }
};

// Holds the fakes and the helpers that act as the user and the native side. SetUp() prepares only
// the surroundings; each test calls start() itself once its script and field are ready.
class DictationUseCaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Joins the two ends: calls from the app reach the handlers on `host`, and shortcut events
        // invoked on `host` reach the app.
        BinaryMessenger::link(app, host);
        // Acknowledges whatever the app asks of the shortcut channel, so those calls complete
        // instead of waiting for an answer.
        shortcutNative.setMethodCallHandler([](MethodCall) -> QCoro::Task<QCborValue> { co_return QCborValue(nullptr); });
        // Reads `field` anew on each call, so a test may change or replace it between two
        // dictations.
        textNative.setMethodCallHandler([this](MethodCall call) -> QCoro::Task<QCborValue> { co_return field.answer(call); });
        // Settings are loaded and the snippet stored before start() runs, because the tests expect
        // "mfg" both as a key term of the session and expanded in the inserted text.
        runTask(signedIn.repository->getUserSettingsOrDefault());
        TextSnippet mfg{QStringLiteral("s1"), QStringLiteral("mfg"), QStringLiteral("Mit freundlichen Grüssen")};
        runTask(signedIn.repository->updateTextSnippets({mfg}));
        runTask(signedIn.repository->refresh());
    }

    void TearDown() override
    {
        // A test that has disposed and reset the use case itself leaves null here, and the
        // disposal is skipped.
        if (useCase) {
            runTask(useCase->dispose());
            // Let what the last dictation started (its insertion) finish while the fakes exist.
            pumpPending(20);
        }
        // Comes after the use case, which was given this repository and may still need it while it
        // shuts down.
        if (shortcuts) {
            runTask(shortcuts->dispose());
        }
    }

    // Builds and initializes the use case. It is not part of SetUp() because the parts are taken
    // over here: a script or settings repository changed later would not reach the use case.
    // Calling it a second time replaces `engine` and `indicator`, so the previous use case has to
    // be disposed first.
    void start()
    {
        shortcuts = std::make_shared<DictationShortcutRepository>(app, pushToTalk, clock, reporter);
        shortcuts->initialize();
        DictationUseCase::Parts parts;
        parts.microphones = microphones;
        parts.settings = signedIn.repository;
        parts.shortcuts = shortcuts;
        parts.sounds = std::make_shared<DictationSoundRepository>(std::make_shared<DictationSoundService>(player, reporter));
        auto engineOwned = std::make_unique<FakeEngine>();
        // The raw pointer is taken before ownership moves into the parts, since the unique_ptr is
        // empty after the move.
        engine = engineOwned.get();
        // A copy: once start() has run, a new script has to be assigned to engine->spoken.
        engine->spoken = spoken;
        parts.engine = std::move(engineOwned);
        auto indicatorOwned = std::make_unique<FakeIndicator>();
        indicator = indicatorOwned.get();
        parts.indicator = std::move(indicatorOwned);
        parts.messenger = &app;
        parts.clock = &clock;
        parts.errors = reporter;
        parts.analytics = analytics;
        // Matters to the test without cached settings, which expects this "it" to become it_CH.
        parts.systemLanguageCode = [] { return QStringLiteral("it"); };
        parts.insertionFailedMessage = [] { return QStringLiteral("Select a text field to dictate into"); };
        parts.tracer = tracer;
        parts.shortcutUnseenMessage = [] { return QStringLiteral("Your shortcut isn't seen in Wayland apps"); };
        useCase = DictationUseCase::create(std::move(parts));
        // Listens before initialize(), so no text announced from then on is missed.
        texts = useCase->texts().listen([this](const QString &text) { announced << text; });
        useCase->initialize();
        pumpPending();
    }

    // Plays the native side: sends the event, waits until the app has answered, then pumps so that
    // the work it set off can proceed.
    void native(const char *method)
    {
        runTask(shortcutNative.invokeMethod(QString::fromUtf8(method)));
        pumpPending();
    }

    void advance(std::chrono::milliseconds span)
    {
        // Pending tasks run first so that a timer they are about to set counts from the time
        // before the jump. Without this it would start late and not fire within the span.
        pumpPending();
        clock.advance(span);
        // Lets the work set off by the expired timers run before the caller checks the result.
        pumpPending();
    }

    // Press, hold past the tap threshold, release, and let the text arrive.
    void hold()
    {
        native("pressed");
        // 300 ms is treated as a hold; the tap tests release after 100 ms.
        advance(300ms);
        native("released");
        // Stopping, committing and inserting are separate asynchronous steps, so this pumps more
        // rounds than the other helpers.
        pumpPending(20);
    }

    // Lists the status changes and leaves out repeats, because a snapshot is also published when
    // only a count or the notification changed. Initial, starting, recording, recording, initial
    // comes out as initial, starting, recording, initial.
    QList<DictationStatus> statuses() const
    {
        QList<DictationStatus> out;
        for (const DictationSnapshot &s : indicator->snapshots) {
            if (out.isEmpty() || out.last() != s.status) {
                out << s.status;
            }
        }
        return out;
    }

    // Declaration order matters from here on: members are built top down and destroyed bottom up,
    // and the back end, the signed-in app and the microphones take the clock, so it has to come
    // before them.
    FakeClock clock;
    test::GraphQLBackEnd backEnd{clock};
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    test::SignedInApp signedIn{backEnd.endpoint(), QStringLiteral("token-laptop"), QStringLiteral("sub-a"), clock, reporter};
    BinaryMessenger app;
    BinaryMessenger host;
    MethodChannel shortcutNative{QString(kDictationShortcutChannel), host};
    MethodChannel textNative{QString::fromLatin1(kTextInsertionChannel), host};
    SimulatedField field;
    PushToTalkShortcutService pushToTalk{analytics, KeyCombo::fn()};
    std::shared_ptr<MicrophoneSelectionRepository> microphones =
        std::make_shared<MicrophoneSelectionRepository>(std::make_shared<RecordPlatformImpl>(app), clock, reporter);
    std::shared_ptr<SilentPlayer> player = std::make_shared<SilentPlayer>();
    std::shared_ptr<DictationShortcutRepository> shortcuts;
    std::deque<QString> spoken;
    // This pointer and the indicator below are borrowed. The use case owns both objects, so they
    // may be read after dispose() but not after useCase.reset().
    FakeEngine *engine = nullptr;
    FakeIndicator *indicator = nullptr;
    std::shared_ptr<DictationUseCase> useCase;
    StreamSubscription texts;
    QStringList announced;
    std::shared_ptr<crash::test::RecordingTracer> tracer = std::make_shared<crash::test::RecordingTracer>(clock);
};

TEST_F(DictationUseCaseTest, AHoldDictatesIntoTheFocusedFieldAndAnnouncesTheExpandedText)
{
    field.text = QStringLiteral("Befund: ");
    // Puts the cursor at the end, so the whole existing text becomes the context before it.
    field.selectionStart = field.text.size();
    spoken = {QStringLiteral("alles gut, mfg")};
    start();
    EXPECT_TRUE(indicator->listening);

    hold();

    ASSERT_TRUE(pumpUntil([&] { return !announced.isEmpty(); }));
    // The text may be announced before its insertion has finished, so a few more rounds run before
    // the field is checked.
    pumpPending(10);
    // The fake engine returned "mfg" unchanged, so the expansion must have happened between the
    // engine and the field.
    EXPECT_EQ(field.text, QStringLiteral("Befund: alles gut, Mit freundlichen Grüssen"));
    EXPECT_EQ(announced, QStringList{QStringLiteral("alles gut, Mit freundlichen Grüssen")});
    ASSERT_EQ(engine->sessions.size(), 1u);
    EXPECT_TRUE(engine->sessions[0]->stopped);
    ASSERT_TRUE(engine->sessions[0]->contextSeen);
    EXPECT_EQ(engine->sessions[0]->contextSeen->before, QStringLiteral("Befund: "));
    // The snippet trigger is a key term of the session.
    EXPECT_TRUE(engine->configurations[0].terms().contains(QStringLiteral("mfg")));
    // The status goes straight from recording to initial. Work that continues after the release
    // shows in finalizingCount and not as a status of its own.
    EXPECT_EQ(statuses(), (QList<DictationStatus>{DictationStatus::initial, DictationStatus::starting,
                                                  DictationStatus::recording, DictationStatus::initial}));
    EXPECT_EQ(indicator->snapshots.back().finalizingCount, 0);
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("dictation_started(mode=dictate)")));
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("dictation_stopped")));
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("text_inserted")));
    EXPECT_TRUE(reporter->reports.isEmpty()) << reporter->reports.join(u'\n').toStdString();
}

TEST_F(DictationUseCaseTest, ATapDiscardsTheDictation)
{
    spoken = {QStringLiteral("soll nicht erscheinen")};
    start();

    native("pressed");
    advance(100ms);
    native("released");
    // Moves the clock on after the release so that timers of up to half a second, left by the tap,
    // have fired before the checks.
    advance(500ms);
    pumpPending(10);

    ASSERT_EQ(engine->sessions.size(), 1u);
    EXPECT_TRUE(engine->sessions[0]->cancelled);
    // Cancelled and not stopped: a stopped session would have committed its text.
    EXPECT_FALSE(engine->sessions[0]->stopped);
    EXPECT_TRUE(announced.isEmpty());
    EXPECT_TRUE(field.text.isEmpty());
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("dictation_cancelled")));
    EXPECT_EQ(indicator->snapshots.back().status, DictationStatus::initial);
}

TEST_F(DictationUseCaseTest, AStopDuringAPendingStartStopsTheSessionOnceItExists)
{
    spoken = {QStringLiteral("kurz")};
    start();
    // Set after start() because the engine does not exist before it.
    engine->holdStart = Completer<void>();

    native("pressed");
    advance(300ms);
    native("released");
    pumpPending(10);
    // The release has already been handled, yet the engine was only asked for a session and has
    // not made one, so there is nothing to stop so far.
    EXPECT_EQ(engine->configurations.size(), 1u);
    EXPECT_TRUE(engine->sessions.empty());

    // Resumes the pending start. The stop requested earlier now has to reach the new session, or
    // its text would never arrive.
    engine->holdStart->complete();
    ASSERT_TRUE(pumpUntil([&] { return !field.text.isEmpty(); }));
    ASSERT_EQ(engine->sessions.size(), 1u);
    EXPECT_TRUE(engine->sessions[0]->stopped);
    EXPECT_EQ(field.text, QStringLiteral("kurz"));
}

TEST_F(DictationUseCaseTest, SelectedTextAndSpeechBecomeAnEditThatReplacesTheSelection)
{
    field.text = QStringLiteral("Der Patient ist müde.");
    field.selectionStart = 16;
    field.selectionLength = 4;
    spoken = {QStringLiteral("wach")};
    start();

    hold();

    ASSERT_TRUE(pumpUntil([&] { return !announced.isEmpty(); }));
    pumpPending(10);
    // The full stop after the selection survives, which shows that exactly the four selected
    // characters were replaced.
    EXPECT_EQ(field.text, QStringLiteral("Der Patient ist müde → wach."));
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("dictation_started(mode=edit)")));
}

TEST_F(DictationUseCaseTest, AnEmptyEditResultReplacesTheSelectionWithNothing)
{
    field.text = QStringLiteral("Der Patient ist sehr müde.");
    field.selectionStart = 16;
    // Five characters cover "sehr " with its trailing space, so the remaining words end up one
    // space apart.
    field.selectionLength = 5;
    spoken = {QStringLiteral("!delete")};
    start();

    hold();

    // Waits for the field to change and not for an announcement, since the result of this edit is
    // an empty text.
    ASSERT_TRUE(pumpUntil([&] { return field.text != QStringLiteral("Der Patient ist sehr müde."); }));
    EXPECT_EQ(field.text, QStringLiteral("Der Patient ist müde."));
    // An empty insertion moves the cursor by 0, so it stays where the selection began.
    EXPECT_EQ(field.selectionStart, 16);
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("text_inserted")));
    // Counts as an insertion. Only a session that closes without committing a text is an empty
    // dictation.
    EXPECT_FALSE(analytics->events.contains(QStringLiteral("dictation_empty")));
}

TEST_F(DictationUseCaseTest, ARefusedInsertionShowsTheTextWithoutACrashReportAndItIsStillAnnounced)
{
    // Pairs each refusal code with whether it should also produce an error report. All three show
    // the same notice.
    const struct {
        const char *code;
        bool reported;
    } cases[] = {{"not-read", false}, {"no-text-field", false}, {"paste-failed", true}};
    spoken = {QStringLiteral("erste"), QStringLiteral("zweite"), QStringLiteral("dritte")};
    start();
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Reports are cleared per case, while announced texts pile up; that is why the loop waits
        // for i + 1 texts and compares number i.
        reporter->reports.clear();
        field.refuse = QString::fromLatin1(c.code);
        hold();
        ASSERT_TRUE(pumpUntil([&] { return announced.size() == i + 1; }));
        pumpPending(10);
        const DictationSnapshot &last = indicator->snapshots.back();
        ASSERT_TRUE(last.notification);
        // The notice carries the dictated text, so the words are not lost when the field refuses
        // them.
        EXPECT_EQ(last.notification->text, announced.at(i));
        EXPECT_EQ(last.notification->message, QStringLiteral("Select a text field to dictate into"));
        EXPECT_EQ(reporter->reports.size(), c.reported ? 1 : 0) << reporter->reports.join(u'\n').toStdString();
        EXPECT_TRUE(analytics->events.contains(QStringLiteral("text_insertion_failed(reason=%1)").arg(QLatin1String(c.code))));
        ++i;
    }
}

// Each dictation is one trace from the press to its text: its steps as spans, its
// outcome as the status, and nothing of what was said.
TEST_F(DictationUseCaseTest, EachDictationIsTracedFromPressToText)
{
    using Steps = std::vector<std::pair<QString, QString>>; // description, status
    // One way for a dictation to end, with the expected overall status and the steps it gets
    // through. A step that was not reached is missing from the list: a tap has no transcription, a
    // failed start has no recording.
    struct Case {
        const char *name;
        std::function<void()> run;
        QString status;
        Steps steps;
    };
    const Case cases[] = {
        {"inserted", [this] { hold(); }, "ok",
         {{"session start", "ok"}, {"recording", "ok"}, {"transcription", "ok"}, {"text insertion", "ok"}}},
        {"insertion failed",
         [this] {
             field.refuse = QStringLiteral("paste-failed");
             hold();
         },
         "internal_error",
         {{"session start", "ok"}, {"recording", "ok"}, {"transcription", "ok"}, {"text insertion", "internal_error"}}},
        {"tapped", [this] {
             native("pressed");
             advance(100ms);
             native("released");
             advance(500ms);
         },
         "cancelled", {{"session start", "ok"}, {"recording", "cancelled"}}},
        {"start failed", [this] {
             // The press alone ends this trace, because the engine throws before a session exists
             // and no recording can follow.
             engine->startFailure = QStringLiteral("No working microphone");
             native("pressed");
         },
         "internal_error", {{"session start", "internal_error"}}},
    };
    spoken = {QStringLiteral("Jane Roe, knee")};
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied per case so that the size check below proves one trace for one dictation.
        tracer->finished.clear();
        // Refilled per case because each successful start takes an entry. The failure and the
        // refusal set by an earlier case are cleared next for the same reason.
        engine->spoken = {QStringLiteral("Jane Roe, knee")};
        engine->startFailure.reset();
        field.refuse.reset();
        c.run();
        ASSERT_TRUE(pumpUntil([&] { return !tracer->finished.empty(); }));
        pumpPending(10);
        ASSERT_EQ(tracer->finished.size(), 1u);
        const crash::Transaction &trace = *tracer->finished[0];
        EXPECT_EQ(trace.name(), QStringLiteral("dictation"));
        EXPECT_EQ(trace.root().status, c.status);
        Steps steps;
        for (const crash::TraceSpan &span : trace.spans()) {
            steps.emplace_back(span.description, span.status);
            // Part of the dictated words; finding it would mean that speech had leaked into the
            // trace.
            EXPECT_FALSE(span.description.contains(QStringLiteral("Roe")));
            // Each step has to lie within the time of the whole dictation, its end included.
            EXPECT_GE(span.start, trace.root().start);
            EXPECT_LE(span.end, trace.root().end);
        }
        EXPECT_EQ(steps, c.steps);
    }
}

TEST_F(DictationUseCaseTest, AShortcutTheNativeSideCannotSeeIsNoticedOnTheIndicatorUntilItClears)
{
    start();
    native("unseen");
    ASSERT_FALSE(indicator->snapshots.empty());
    // A copy, since a reference into the vector could dangle once another snapshot is added.
    const DictationSnapshot noticed = indicator->snapshots.back();
    ASSERT_TRUE(noticed.notification);
    EXPECT_EQ(noticed.notification->severity, DictationNotificationSeverity::info);
    EXPECT_EQ(noticed.notification->message, QStringLiteral("Your shortcut isn't seen in Wayland apps"));
    // Nothing was dictated, so unlike the notice for a refused insertion this one has no text to
    // offer.
    EXPECT_FALSE(noticed.notification->text);
    EXPECT_EQ(noticed.status, DictationStatus::initial);
    // Advancing by exactly the lifetime has to be enough to clear the notice.
    advance(DictationIndicatorFeedback::kNoticeLifetime);
    EXPECT_FALSE(indicator->snapshots.back().notification);
    // The keys a desktop shortcut hands over still dictate.
    engine->spoken = {QStringLiteral("trotzdem")};
    hold();
    ASSERT_TRUE(pumpUntil([&] { return !announced.isEmpty(); }));
}

TEST_F(DictationUseCaseTest, AFailingStartReportsAndShowsAnErrorAndUnlocks)
{
    start();
    engine->startFailure = QStringLiteral("No working microphone");
    // Starts from the indicator instead of the keyboard, so no release follows that could end the
    // dictation.
    indicator->actionsController.add(DictationIndicatorAction::start);
    pumpPending(10);

    EXPECT_EQ(reporter->reports.size(), 1);
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("dictation_failed(stage=recording)")));
    // Refers into the snapshot vector, which may reallocate on the next publish. After the clock
    // moves, back() is therefore called again.
    const DictationSnapshot &last = indicator->snapshots.back();
    EXPECT_EQ(last.status, DictationStatus::initial);
    ASSERT_TRUE(last.notification);
    EXPECT_EQ(last.notification->severity, DictationNotificationSeverity::error);
    EXPECT_FALSE(last.locked);
    // The notice clears itself.
    advance(11s);
    EXPECT_FALSE(indicator->snapshots.back().notification);
}

TEST_F(DictationUseCaseTest, AnAudioLevelErrorEndsTheRecordingSession)
{
    spoken = {QStringLiteral("nie")};
    start();
    native("pressed");
    advance(300ms);
    ASSERT_EQ(engine->sessions.size(), 1u);

    // The error arrives on the level stream while the event stream stays healthy, so the use case
    // has to watch both.
    engine->sessions[0]->levels.addError(std::make_exception_ptr(Error("Microphone audio stream failed")));
    pumpPending(10);

    // The microphone does not go on recording behind an idle indicator.
    EXPECT_TRUE(engine->sessions[0]->cancelled);
    EXPECT_EQ(indicator->snapshots.back().status, DictationStatus::initial);
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("dictation_failed(stage=recording)")));
    // The key is still down when the recording fails. Its later release must not stop the session
    // that was already cancelled.
    native("released");
    pumpPending(10);
    EXPECT_FALSE(engine->sessions[0]->stopped);
    EXPECT_TRUE(announced.isEmpty());
}

TEST_F(DictationUseCaseTest, AFinalizationErrorCountsAFailureAndOneForACancelledSessionIsIgnored)
{
    // One entry per dictation in this order: nothing said, an engine error, and a failure after
    // the cancel.
    spoken = {QString(), QStringLiteral("!error"), QStringLiteral("!late")};
    start();
    // Nothing said: the session ends empty.
    hold();
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("dictation_empty")));
    EXPECT_TRUE(reporter->reports.isEmpty());

    // The engine fails the stopped session: one failure on the notice, reported once.
    hold();
    EXPECT_EQ(reporter->reports.size(), 1);
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("dictation_failed(stage=finalization)")));
    // The failed session moves from one count to the other: failedCount rises to 1 and
    // finalizingCount is back at 0.
    EXPECT_EQ(indicator->snapshots.back().failedCount, 1);
    EXPECT_EQ(indicator->snapshots.back().finalizingCount, 0);
    EXPECT_TRUE(announced.isEmpty());

    // A tap cancels the third; its late failure changes nothing.
    native("pressed");
    advance(100ms);
    native("released");
    advance(500ms);
    ASSERT_EQ(engine->sessions.size(), 3u);
    ASSERT_TRUE(engine->sessions[2]->cancelled);
    // Taken after the cancel has settled, so the difference at the end comes from the late failure
    // and the closing stream alone.
    const auto before = indicator->snapshots.size();
    TranscriptionError late;
    late.errorMessage = QString::fromLatin1(transcription_errors::kConnectionLost);
    engine->sessions[2]->eventsController.add(late);
    engine->sessions[2]->eventsController.close();
    pumpPending(10);
    // Still the one report from the second dictation.
    EXPECT_EQ(reporter->reports.size(), 1);
    EXPECT_EQ(indicator->snapshots.size(), before + 1); // the finalizing count only
}

TEST_F(DictationUseCaseTest, DisposeWhileRecordingPublishesUnavailableLast)
{
    spoken = {QStringLiteral("weg")};
    start();
    native("pressed");
    advance(300ms);
    ASSERT_EQ(indicator->snapshots.back().status, DictationStatus::recording);

    runTask(useCase->dispose());
    // Counted after the disposal, which itself publishes the unavailable status. From here on the
    // number must not change.
    const auto count = indicator->snapshots.size();
    // A late audio level and 11 seconds of clock time give leftover listeners and timers the
    // chance to publish something.
    engine->sessions[0]->levels.add(0.5);
    advance(11s);
    pumpPending(10);

    EXPECT_EQ(indicator->snapshots.size(), count);
    EXPECT_EQ(indicator->snapshots.back().status, DictationStatus::unavailable);
    EXPECT_TRUE(engine->disposed);
    // Comes after the last reads because it frees the engine and the indicator. It also keeps
    // TearDown() from disposing a second time.
    useCase.reset();
}

TEST_F(DictationUseCaseTest, WithoutCachedSettingsAnItalianSystemGivesItalianWithoutTerms)
{
    // Replaces the repository that SetUp() filled with a fresh one that has loaded nothing. This
    // has to happen before start(), which hands the repository to the use case.
    signedIn.repository = UserSettingsRepository::create(
        userSettingsEntityService({signedIn.api, &clock, reporter}), test::userIdFrom(signedIn.userId), KeyCombo::fn(),
        reporter);
    start();
    indicator->actionsController.add(DictationIndicatorAction::start);
    pumpPending(10);
    ASSERT_EQ(engine->configurations.size(), 1u);
    EXPECT_EQ(engine->configurations[0].language(), LanguageEntity::it_CH);
    // Compares with a configuration built from an empty term list instead of expecting no terms,
    // so anything fromPreferences() adds by itself is allowed while the stored "mfg" is not.
    EXPECT_EQ(engine->configurations[0].terms(), RealtimeTranscriptionSessionConfig::fromPreferences(
                                                     {.language = LanguageEntity::it_CH, .terms = {}}, std::nullopt)
                                                     .terms());
}

TEST_F(DictationUseCaseTest, TheIndicatorsPlaceIsSavedInTheSettings)
{
    start();
    indicator->locationsController.add(QStringLiteral("left"));
    // Saving runs asynchronously, so the test polls the cached settings, which may also be absent
    // at first.
    ASSERT_TRUE(pumpUntil([&] {
        const auto &cached = signedIn.repository->cachedSettings();
        return cached && cached->desktopPillLocation == QStringLiteral("left");
    }));
}

} // namespace
} // namespace qv

namespace qv {
namespace {

// Takes the pointer by value so that the use case stays alive while this is suspended. `done` is a
// reference and has to outlive the wait; it turns true only when the wait is over.
QCoro::Task<void> finishBeforeSessionEnd(std::shared_ptr<DictationUseCase> useCase, bool &done)
{
    co_await useCase->finishBeforeSessionEnd();
    done = true;
}

// The session ends while the user dictates: the sign-out waits until the dictation has
// ended as any dictation ends (its words inserted, or the pill saying what became of
// them until the notice clears), and no new dictation starts meanwhile.
TEST_F(DictationUseCaseTest, AnEndedSessionWaitsForTheRunningDictationToEnd)
{
    // What happens to the recording while the session end is waiting; `nothing` leaves it running
    // until the time limit steps in.
    enum class Then { release, failWhileRecording, nothing };
    struct Row {
        const char *name;
        Then then;
        std::optional<QString> refuse; // the field's answer to the insertion
        QString inserted;
        std::optional<DictationNotification> notice;
        std::chrono::seconds over; // how long after the end of the dictation the wait ends
    };
    const QString words = QStringLiteral("Befund unauffällig");
    const Row rows[] = {
        {"released: the words are inserted", Then::release, std::nullopt, words, std::nullopt, 0s},
        {"the text field refuses: the copy card offers the words", Then::release, QStringLiteral("no-text-field"), QString(),
         DictationNotification{DictationNotificationSeverity::info, QStringLiteral("Select a text field to dictate into"), words},
         DictationIndicatorFeedback::kNoticeLifetime},
        {"the connection breaks with nothing heard: the failure is told", Then::failWhileRecording, std::nullopt, QString(),
         DictationNotification{DictationNotificationSeverity::error}, DictationIndicatorFeedback::kNoticeLifetime},
        {"hands-free, never stopped: stopped here, the words inserted", Then::nothing, std::nullopt, words, std::nullopt,
         DictationUseCase::kSessionEndRecordingLimit},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new field, script and use case, so no text or notice carries over from
        // the row before.
        field = SimulatedField{};
        field.refuse = row.refuse;
        announced.clear();
        spoken = {words};
        start();
        native("pressed");
        advance(300ms);
        ASSERT_EQ(indicator->snapshots.back().status, DictationStatus::recording);

        bool done = false;
        // Started in the background, because running it to completion here would block the test
        // before it could release the key or move the clock.
        spawn(finishBeforeSessionEnd(useCase, done), reporter, QStringLiteral("test"));
        pumpPending();
        EXPECT_FALSE(done) << "a dictation records";
        switch (row.then) {
        case Then::release:
            native("released");
            break;
        case Then::failWhileRecording:
            // The error arrives before the release, so the dictation fails while it is still
            // recording and no words have been heard.
            engine->sessions[0]->eventsController.add(TranscriptionError::connectionLost());
            native("released");
            break;
        case Then::nothing:
            // One second short of the limit the wait still holds. The two seconds after the check
            // take the clock past it, which ends the recording without a release.
            advance(row.over - 1s);
            EXPECT_FALSE(done);
            advance(2s);
            break;
        }
        pumpPending(20);
        EXPECT_EQ(field.text, row.inserted);
        if (row.notice) {
            EXPECT_EQ(indicator->snapshots.back().notification, row.notice);
            // The dictation itself is over, but the wait lasts until the user has had time to see
            // the notice.
            EXPECT_FALSE(done) << "the notice is on show";
            // A press while the session ends starts nothing.
            native("pressed");
            advance(300ms);
            native("released");
            // Still the session from before the wait, so the hold just made was turned away.
            EXPECT_EQ(engine->sessions.size(), 1u);
            // Part of the notice's lifetime passed during that hold, so a full lifetime more takes
            // the clock beyond its end.
            advance(row.over);
            pumpPending(10);
            EXPECT_FALSE(indicator->snapshots.back().notification);
        }
        // A row without a notice gets here with no further clock movement: the wait ends as soon
        // as the words are inserted.
        EXPECT_TRUE(done);
        // Waiting for the end is not a disposal; unavailable is published by dispose().
        EXPECT_NE(indicator->snapshots.back().status, DictationStatus::unavailable) << "the use case is still there";

        runTask(useCase->dispose());
        // Lets remaining work finish while the fakes and the shortcut repository still exist.
        pumpPending(20);
        runTask(shortcuts->dispose());
        // Cleared so that the next row's start() begins afresh and TearDown() finds nothing left
        // to dispose after the last one.
        useCase.reset();
        shortcuts.reset();
    }
}

} // namespace
} // namespace qv

/*
 * Checks the dictation tab from its grouping logic up to its widgets, driving them through a fake
 * GraphQL API, a fake clock and hand-fed streams. The plain grouping test needs no fixture; the
 * others share one whose back end reads its list and failure counters at the moment a request
 * arrives. A test therefore fills these first, calls start() to build and initialise the cubit,
 * and then pumps until the state or the widgets show the result. Later changes to the stored list
 * reach the page once the fake clock has moved on by 30 seconds. The last test skips the page and
 * feeds two list widgets directly, comparing an updated one with one built afresh.
 */
#include "apps/desktop/features/dictation_view/dictation_view.h"

#include "packages/common/features/dictation_history/dictation_transcript_repository.h"
#include "packages/common/services/analytics/analytics_service.h"
#include "packages/common/services_graphql/test/fake_graphql_api.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "packages/theme/theme_data.h"
#include "runtime/async/fake_clock.h"
#include "testkit/accessibility.h"
#include "testkit/keyboard.h"
#include "testkit/testkit.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::answerWithData;
using test::answerWithErrors;
using test::pumpPending;
using test::pumpUntil;
using test::runTask;

// The text is derived from the id ("Text midnight" for "midnight"), so a case needs to state only
// an id and a time.
DictationTranscript item(const char *id, const QDateTime &at)
{
    return DictationTranscript{QString::fromLatin1(id), QStringLiteral("Text ") + QString::fromLatin1(id), at};
}

// Keeps the order of the list, so comparing the result checks the order of the entries as well as
// which ones are there.
QStringList idsOf(const QList<DictationTranscript> &list)
{
    QStringList ids;
    for (const auto &t : list) {
        ids << t.id;
    }
    return ids;
}

TEST(DictationTranscriptGroups, GroupByCalendarDayAlsoAcrossADaylightSavingChange)
{
    // A fixed zone makes the cases independent of the machine's own. The zone has to be known to
    // the system's time zone data, hence the assertion before any date is built on it.
    const QTimeZone zurich("Europe/Zurich");
    ASSERT_TRUE(zurich.isValid());
    const auto at = [&](int month, int day, int hour, int minute) {
        return QDateTime(QDate(2026, month, day), QTime(hour, minute), zurich);
    };
    // The ids listed under today, yesterday and earlier are the expected groups for the given now.
    // In the first case an entry dated after now's day, "tomorrow", belongs to neither today nor
    // yesterday and is expected under earlier. "lateYesterday" at 23:59 and "midnight" at 00:30
    // lie 31 minutes apart yet fall into different groups, because the calendar day decides.
    const struct {
        const char *name;
        QDateTime now;
        QList<DictationTranscript> list;
        QStringList today, yesterday, earlier;
    } cases[] = {
        {"ordinary day", at(6, 10, 9, 0),
         {item("tomorrow", at(6, 11, 8, 0)), item("midnight", at(6, 10, 0, 30)), item("lateYesterday", at(6, 9, 23, 59)),
          item("twoDays", at(6, 8, 12, 0))},
         {"midnight"}, {"lateYesterday"}, {"tomorrow", "twoDays"}},
        // 29 March 2026 has 23 hours: now minus 24 h falls on the 28th.
        {"the day after the clocks went forward", at(3, 30, 0, 30),
         {item("sunday", at(3, 29, 10, 0)), item("saturday", at(3, 28, 23, 45))}, {}, {"sunday"}, {"saturday"}},
        // 25 October 2026 has 25 hours.
        {"the day after the clocks went back", at(10, 26, 23, 30),
         {item("sunday", at(10, 25, 0, 10)), item("monday", at(10, 26, 0, 5))}, {"monday"}, {"sunday"}, {}},
    };
    // Elapsed hours would give wrong groups here. On 30 March at 00:30, going back 24 hours lands
    // on 28 March at 23:30, so "saturday" at 23:45 is less than a day old and still counts as
    // earlier. On 26 October at 23:30, "sunday" at 00:10 is 48 hours and 20 minutes old and still
    // counts as yesterday.
    for (const auto &c : cases) {
        const TranscriptGroups groups = groupTranscripts(c.list, c.now);
        EXPECT_EQ(idsOf(groups.today), c.today) << c.name;
        EXPECT_EQ(idsOf(groups.yesterday), c.yesterday) << c.name;
        EXPECT_EQ(idsOf(groups.earlier), c.earlier) << c.name;
    }
    // The time is shown on a 24-hour clock with both parts padded to two digits, and midnight
    // reads 00:00.
    EXPECT_EQ(transcriptTime(at(1, 2, 9, 5)), QStringLiteral("09:05"));
    EXPECT_EQ(transcriptTime(at(1, 2, 0, 0)), QStringLiteral("00:00"));
    EXPECT_EQ(transcriptTime(at(1, 2, 23, 59)), QStringLiteral("23:59"));
}

// Keeps the names of logged events in the order of the calls and ignores their parameters. A QCoro
// task runs as soon as it is called, so the name is recorded even if the caller does not await it.
class RecordingAnalytics final : public AnalyticsService {
public:
    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters>) override
    {
        events << name;
        co_return;
    }
    QStringList events;
};

// Notes which type reported an error and drops the exception itself, so tests can check the source
// and number of errors but not their cause.
class RecordingObserver final : public CubitObserver {
public:
    void onError(const QString &typeName, std::exception_ptr) override { errors << typeName; }
    QStringList errors;
};

// The tab's holder over a scripted back end and a stand-in for the orchestrator's streams.
class DictationTab : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs for each answered request and captures the fixture by pointer, so a test can change
        // the stored list or the failure counters between two requests and the next one sees the
        // new values.
        api->answer = [this](const cloud::GraphQLRequestBase &request) -> cloud::RawGraphQLResponse {
            const bool list = request.document().contains(u"dictationsByOwner");
            // The counters run down: with listFailures at 1, the first list request is refused and
            // the second one gets the data. That is how a test plays a failure followed by a
            // successful retry.
            if (list && listFailures > 0) {
                --listFailures;
                return answerWithErrors({QStringLiteral("Unauthorized")});
            }
            if (list) {
                return answerWithData(Json{{"items", stored}, {"nextToken", nullptr}});
            }
            // Whatever is not a list request ends up here, so this counter applies to saves and
            // deletions alike.
            if (mutationFailures > 0) {
                --mutationFailures;
                return answerWithErrors({QStringLiteral("Unauthorized")});
            }
            // Echoes the input back as if it were the stored record, or an empty object when there
            // is none. Nothing is added to the stored list, so a later refresh lists a saved text
            // only if the test puts it there itself.
            return answerWithData(request.variables().value("input", Json::object()));
        };
    }

    // The cubit is null until start() has run. Closing it is a task of its own and is run to its
    // end here, while the streams, the clock and the observer it was given still exist.
    void TearDown() override
    {
        if (cubit) {
            runTask(cubit->close());
        }
    }

    // Call this after setting up the stored list and listFailures, since initialize() already
    // begins the first load. The signed-in user is always "sub-a", the owner that the stored
    // records carry too.
    void start()
    {
        auto store = DictationTranscriptRepository::create(
            dictationTranscriptEntityService({api, &clock, reporter}),
            [] { return []() -> QCoro::Task<QString> { co_return QStringLiteral("sub-a"); }(); }, clock, reporter);
        // The current shortcut is read through a function and later changes arrive through the
        // stream, so the label has a value before the first change comes in.
        DictationViewCubit::Dictation dictation{[this] { return combo; }, shortcutsController.stream(),
                                                textsController.stream()};
        DictationViewCubit::Messages messages{[] { return QStringLiteral("Dictation could not be loaded."); },
                                              [] { return QStringLiteral("Failed to update Dictation."); }};
        cubit = std::make_shared<DictationViewCubit>(std::move(dictation), store, messages, analytics, &observer);
        cubit->initialize();
    }

    // Counts requests that are of type mutation and also have "create" in their document; a query
    // or subscription that merely contains the word is left out. The bool adds 0 or 1 to the
    // count.
    int creates() const
    {
        int count = 0;
        for (const auto &sent : api->sent) {
            count += sent.type == cloud::GraphQLRequestType::mutation && sent.request.document().contains(u"create");
        }
        return count;
    }

    std::shared_ptr<test::FakeGraphQLApi> api = std::make_shared<test::FakeGraphQLApi>();
    FakeClock clock;
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    // The cubit holds a plain pointer to this member. Members are destroyed in reverse order, so
    // the cubit has to stay declared after whatever it refers to.
    RecordingObserver observer;
    KeyCombo combo = KeyCombo::fn();
    // Synchronous delivery means that add() has reached the listeners by the time it returns,
    // which lets a test check the shortcut label right after it without pumping.
    StreamController<KeyCombo> shortcutsController = StreamController<KeyCombo>::broadcast(Delivery::Sync);
    StreamController<QString> textsController = StreamController<QString>::broadcast(Delivery::Sync);
    // What the back end returns for a list request, newest first where a test has several records.
    Json stored = Json::array();
    int listFailures = 0;
    int mutationFailures = 0;
    std::shared_ptr<DictationViewCubit> cubit;
};

TEST_F(DictationTab, EveryDictatedTextIsSavedAndTheShortcutFollowsChanges)
{
    stored = Json::array({Json{{"id", "a"}, {"owner", "sub-a"}, {"createdAt", "2026-03-10T10:00:00Z"}, {"transcript", "Alt"}}});
    start();
    // Checked before any pumping: the label comes from the current shortcut and does not wait for
    // the history to load.
    EXPECT_EQ(cubit->state().shortcutLabel, QStringLiteral("Fn"));
    ASSERT_TRUE(pumpUntil([&] { return cubit->state().fetchStatus == AsyncCommandStatus::completed; }));
    EXPECT_EQ(idsOf(cubit->state().transcripts), QStringList{QStringLiteral("a")});

    // Two texts in quick succession: two saves, not queued.
    textsController.add(QStringLiteral("eins"));
    textsController.add(QStringLiteral("zwei"));
    // Waits for the count of events because the state has a single updateStatus, which cannot tell
    // one finished save from two.
    ASSERT_TRUE(pumpUntil([&] { return analytics->events.count(QStringLiteral("dictation_saved")) == 2; }));
    EXPECT_EQ(creates(), 2);
    EXPECT_EQ(cubit->state().updateStatus, AsyncCommandStatus::completed);

    const KeyCombo changed({LogicalKey::control(), LogicalKey::forCharacter(U'd')});
    shortcutsController.add(changed);
    EXPECT_EQ(cubit->state().shortcutLabel, QStringLiteral("Ctrl+D"));
}

TEST_F(DictationTab, AFailedSaveKeepsTheListAndSetsTheUpdateError)
{
    stored = Json::array({Json{{"id", "a"}, {"owner", "sub-a"}, {"createdAt", "2026-03-10T10:00:00Z"}, {"transcript", "Alt"}}});
    start();
    ASSERT_TRUE(pumpUntil([&] { return cubit->state().fetchStatus == AsyncCommandStatus::completed; }));
    // Set only after the load has completed, so that the refusal hits the save of the next text.
    mutationFailures = 1;
    textsController.add(QStringLiteral("verloren?"));
    ASSERT_TRUE(pumpUntil([&] { return cubit->state().updateStatus == AsyncCommandStatus::error; }));
    EXPECT_EQ(cubit->state().errorMessage, QStringLiteral("Failed to update Dictation."));
    // The refused text must not linger in the list: only the entry loaded before remains.
    EXPECT_EQ(idsOf(cubit->state().transcripts), QStringList{QStringLiteral("a")});
    // Pumped for separately, as the event need not be logged yet at the moment the status turns to
    // error.
    EXPECT_TRUE(pumpUntil([&] { return analytics->events.contains(QStringLiteral("dictation_save_failed")); }));
    EXPECT_EQ(observer.errors, QStringList{QStringLiteral("DictationViewCubit")});
}

TEST_F(DictationTab, AFailedLoadShowsTheErrorUntilARetrySucceeds)
{
    listFailures = 1;
    start();
    ASSERT_TRUE(pumpUntil([&] { return cubit->state().fetchStatus == AsyncCommandStatus::error; }));
    EXPECT_EQ(cubit->state().errorMessage, QStringLiteral("Dictation could not be loaded."));

    // load() has to switch to running and clear the old message before it returns. The two checks
    // below run without pumping, so a change made only once the answer arrives would fail them.
    cubit->load();
    EXPECT_EQ(cubit->state().fetchStatus, AsyncCommandStatus::running);
    EXPECT_EQ(cubit->state().errorMessage, std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return cubit->state().fetchStatus == AsyncCommandStatus::completed; }));
}

TEST_F(DictationTab, ThePageShowsTheGroupsOrTheEmptyState)
{
    // The device language is fixed to British English because the group titles are compared with
    // English words further down.
    test::RecordingReporter localeErrors;
    LocaleSettings locales{localeErrors, [] { return QStringList{QStringLiteral("en-GB")}; }};
    runTask(locales.useDeviceLocale());
    auto *root = new ThemedRoot(ThemeDataContainer::desktop());
    TranslationProvider provider(locales, root);
    // The fake clock is set to the real time, and the records are dated relative to that same
    // moment, so that the page puts them into the intended groups.
    const QDateTime now = QDateTime::currentDateTime();
    clock.setNow(std::chrono::system_clock::now());
    // The back end's times are in UTC, while the groups go by local days; the conversion keeps the
    // instant and changes only the way it is written.
    const auto iso = [](const QDateTime &t) { return t.toUTC().toString(Qt::ISODateWithMs).toStdString(); };
    // One record for each group. The older two are built from a calendar date and a fixed time of
    // day, so yesterday's stays on yesterday whatever the hour of the test run.
    stored = Json::array({
        Json{{"id", "t1"}, {"owner", "sub-a"}, {"createdAt", iso(now.addSecs(-60))},
             {"transcript", "Der Patient ist wach und orientiert. Keine Schmerzen."}},
        Json{{"id", "y1"}, {"owner", "sub-a"}, {"createdAt", iso(QDateTime(now.date().addDays(-1), QTime(16, 20)))},
             {"transcript", "Blutdruck 120/80, Puls 72."}},
        Json{{"id", "e1"}, {"owner", "sub-a"}, {"createdAt", iso(QDateTime(now.date().addDays(-5), QTime(8, 5)))},
             {"transcript", "Mit freundlichen Grüssen"}},
    });
    start();
    // The scope hands out the fixture's own cubit, so the page and the checks below look at the
    // same state.
    auto *scope = new ProviderScope(
        {provide<DictationViewCubit>([this](ProviderScope &) { return cubit; })}, root);
    auto *layout = new QVBoxLayout(root);
    layout->addWidget(scope);
    scope->setContent(new DictationView(scope));
    provider.resize(820, 620);
    provider.show();
    ASSERT_TRUE(pumpUntil([&] { return root->findChildren<QWidget *>(QStringLiteral("TranscriptRow")).size() == 3; }));

    QStringList titles;
    for (auto *title : root->findChildren<QLabel *>(QStringLiteral("TranscriptsGroupTitle"))) {
        titles << title->text();
    }
    pumpPending();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("TODAY"), QStringLiteral("YESTERDAY"), QStringLiteral("EARLIER")}));
    EXPECT_EQ(root->findChild<QLabel *>(QStringLiteral("KeyboardShortcutCard"))->text(), QStringLiteral("Fn"));
    // An unset variable gives an empty string, and then no pictures are written. They are an extra
    // for looking at the page; no check depends on them.
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!folder.isEmpty()) {
        provider.grab().save(folder + QStringLiteral("/dictation_tab.png"));
    }

    // Delete goes to the store as an archive of that record.
    auto rows = root->findChildren<QWidget *>(QStringLiteral("TranscriptRow"));
    rows.first()->findChild<QToolButton *>(QStringLiteral("TranscriptDelete"))->click();
    ASSERT_TRUE(pumpUntil([&] { return cubit->state().updateStatus == AsyncCommandStatus::completed; }));
    // The input must match exactly: only the id and the archived flag are sent, without the text
    // or the time. The id also confirms that the first row found belongs to the newest record.
    EXPECT_EQ(api->sent.back().request.variables()["input"], (Json{{"id", "t1"}, {"archived", true}}));

    // The back end reports it archived; a refresh that lists nothing drops the older ones:
    // an empty history shows the empty-state panel and no group titles.
    for (const auto &subscription : api->subscriptions) {
        if (subscription->request.document().contains(u"onUpdate")) {
            subscription->deliver(answerWithData(Json{{"id", "t1"}, {"owner", "sub-a"}, {"archived", true},
                                                      {"createdAt", iso(now.addSecs(-60))}, {"transcript", "x"}}));
        }
    }
    // The click alone left the row in place; it is the message sent to the onUpdate subscriptions
    // that takes t1 out and leaves y1 and e1.
    ASSERT_TRUE(pumpUntil([&] { return cubit->state().transcripts.size() == 2; }));
    stored = Json::array();
    clock.advance(30s);
    ASSERT_TRUE(pumpUntil([&] { return root->findChild<QWidget *>(QStringLiteral("DictationEmptyState")) != nullptr; }));
    EXPECT_TRUE(root->findChildren<QLabel *>(QStringLiteral("TranscriptsGroupTitle")).isEmpty());
    pumpPending();
    EXPECT_TRUE(root->findChild<QWidget *>(QStringLiteral("DictationEmptyState"))->isVisibleTo(root));
    if (!folder.isEmpty()) {
        provider.grab().save(folder + QStringLiteral("/dictation_tab_empty.png"));
    }
    scope->releaseAll();
}

// The first entry keeps its place and height when a second one arrives: the page does
// not jump, whatever the language.
TEST_F(DictationTab, TheFirstEntryKeepsItsPlaceWhenASecondArrives)
{
    test::RecordingReporter localeErrors;
    LocaleSettings locales{localeErrors, [] { return QStringList{QStringLiteral("en-GB")}; }};
    runTask(locales.useDeviceLocale());
    auto *root = new ThemedRoot(ThemeDataContainer::desktop());
    TranslationProvider provider(locales, root);
    const QDateTime now = QDateTime::currentDateTime();
    clock.setNow(std::chrono::system_clock::now());
    const auto iso = [](const QDateTime &t) { return t.toUTC().toString(Qt::ISODateWithMs).toStdString(); };
    const Json first{{"id", "t1"}, {"owner", "sub-a"}, {"createdAt", iso(now.addSecs(-120))},
                     {"transcript", "Der Patient ist wach und orientiert."}};
    stored = Json::array({first});
    start();
    auto *scope = new ProviderScope({provide<DictationViewCubit>([this](ProviderScope &) { return cubit; })}, root);
    auto *layout = new QVBoxLayout(root);
    layout->addWidget(scope);
    scope->setContent(new DictationView(scope));
    provider.resize(820, 620);
    provider.show();
    auto rows = [&] { return root->findChildren<QWidget *>(QStringLiteral("TranscriptRow")); };
    ASSERT_TRUE(pumpUntil([&] { return rows().size() == 1; }));
    // Lets the layout settle before measuring, since the row can exist before it has its final
    // place and size.
    pumpPending(20);
    QWidget *row = rows().first();
    // Position and size are copied as values in root's coordinates. They can be compared later
    // even if the row's parents are arranged differently or the widget itself is replaced.
    const QRect alone(row->mapTo(root, QPoint()), row->size());
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!folder.isEmpty()) {
        provider.grab().save(folder + QStringLiteral("/dictation_tab_one.png"));
    }

    stored = Json::array({Json{{"id", "t2"}, {"owner", "sub-a"}, {"createdAt", iso(now.addSecs(-60))},
                               {"transcript", "Keine Schmerzen."}},
                          first});
    clock.advance(30s);
    ASSERT_TRUE(pumpUntil([&] { return rows().size() == 2; }));
    pumpPending(20);
    // The old entry is looked up by its text because its index changes once a newer one joins the
    // list.
    QWidget *kept = nullptr;
    for (QWidget *r : rows()) {
        if (r->findChild<QLabel *>(QStringLiteral("TranscriptText"))->text() == QString::fromStdString(first["transcript"])) {
            kept = r;
        }
    }
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->height(), alone.height()) << "as tall alone as with another";
    // Takes the smallest y over the rows, whichever row has it. The list has to begin where the
    // lone row stood; the older entry itself may move down to make room.
    int top = INT_MAX;
    for (QWidget *r : rows()) {
        top = qMin(top, r->mapTo(root, QPoint()).y());
    }
    EXPECT_EQ(top, alone.y()) << "the list starts where it did";
    if (!folder.isEmpty()) {
        provider.grab().save(folder + QStringLiteral("/dictation_tab_two.png"));
    }
    scope->releaseAll();
}

// From the keyboard: Tab goes down the list as the screen shows it (a new entry, made
// last, stands first), copy then delete of each row, with the ring standing out at every
// stop; deleting the focused entry hands the keyboard to the entry then in its place.
TEST_F(DictationTab, TabGoesDownTheListAsShownAndADeletionKeepsThePlace)
{
    test::RecordingReporter localeErrors;
    LocaleSettings locales{localeErrors, [] { return QStringList{QStringLiteral("en-GB")}; }};
    runTask(locales.useDeviceLocale());
    auto *root = new ThemedRoot(ThemeDataContainer::desktop());
    TranslationProvider provider(locales, root);
    const QDateTime now = QDateTime::currentDateTime();
    clock.setNow(std::chrono::system_clock::now());
    const auto iso = [](const QDateTime &t) { return t.toUTC().toString(Qt::ISODateWithMs).toStdString(); };
    // Older than ten minutes: a refresh that no longer lists them drops them.
    const Json first{{"id", "t1"}, {"owner", "sub-a"}, {"createdAt", iso(now.addSecs(-7200))}, {"transcript", "First."}};
    stored = Json::array({first});
    start();
    auto *scope = new ProviderScope({provide<DictationViewCubit>([this](ProviderScope &) { return cubit; })}, root);
    auto *layout = new QVBoxLayout(root);
    layout->addWidget(scope);
    scope->setContent(new DictationView(scope));
    provider.resize(820, 620);
    // Activated and not just shown, because a widget gets the keyboard focus only in the active
    // window.
    ASSERT_TRUE(test::activate(&provider));
    // findChildren() returns the rows in the order in which they were added as children, so they
    // are sorted by their height on the screen. The lambda searches anew on each call, so indexes
    // always refer to the rows present now.
    auto rows = [&] {
        QList<QWidget *> found = root->findChildren<QWidget *>(QStringLiteral("TranscriptRow"));
        std::sort(found.begin(), found.end(),
                  [root](QWidget *a, QWidget *b) { return a->mapTo(root, QPoint()).y() < b->mapTo(root, QPoint()).y(); });
        return found;
    };
    ASSERT_TRUE(pumpUntil([&] { return rows().size() == 1; }));
    const Json second{{"id", "t2"}, {"owner", "sub-a"}, {"createdAt", iso(now.addSecs(-3600))}, {"transcript", "Second."}};
    stored = Json::array({second, first});
    clock.advance(30s);
    ASSERT_TRUE(pumpUntil([&] { return rows().size() == 2; }));
    pumpPending(20);

    // The row index counts from the top of the screen and must exist, so wait for the expected
    // number of rows before using it.
    const auto part = [&](int row, const char *name) {
        return rows()[row]->findChild<QWidget *>(QString::fromLatin1(name));
    };
    part(0, "TranscriptCopy")->setFocus(Qt::TabFocusReason);
    const test::TabWalk tabs = test::walkTabs(root);
    // Two rows with two buttons make exactly four stops. Any other stop, or the two rows swapped,
    // fails the comparison.
    EXPECT_EQ(tabs.round, (std::vector<QWidget *>{part(0, "TranscriptCopy"), part(0, "TranscriptDelete"),
                                                  part(1, "TranscriptCopy"), part(1, "TranscriptDelete")}))
        << ::testing::PrintToString(tabs.order);
    EXPECT_EQ(tabs.problems, test::Names());

    // Enter on Copy copies the entry's text; Space on Delete deletes it (the list drops it
    // at its next refresh), and the keyboard goes to the entry left in its place.
    part(0, "TranscriptCopy")->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Second."));
    // Taken off the back end's list before the deletion, so that the next refresh no longer brings
    // t1 back.
    stored = Json::array({second});
    part(1, "TranscriptDelete")->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Space);
    // No text is dictated in this test, so the completed status can only come from the deletion.
    ASSERT_TRUE(pumpUntil([&] { return cubit->state().updateStatus == AsyncCommandStatus::completed; }));
    clock.advance(30s);
    ASSERT_TRUE(pumpUntil([&] { return rows().size() == 1; }));
    // The deleted entry was the last row, so no row moved up into its place. The focus goes to the
    // Delete button of the row that remains, the same kind of button that was pressed.
    EXPECT_EQ(QApplication::focusWidget(), part(0, "TranscriptDelete"));
    scope->releaseAll();
}

// What the list shows, top to bottom: group titles, rows ("time text (height)"), the dividers
// between rows and the empty state. A row that is a child of the list but not laid out
// (left behind by an update) shows as "stray".
QStringList shownBy(DictationTranscriptsList &list)
{
    QStringList shown;
    qsizetype laidOutRows = 0;
    // A lambda cannot call itself by name, so it receives itself as a second argument, which lets
    // a group describe the rows and dividers in its card.
    const auto describe = [&](QWidget *widget, const auto &self) -> void {
        const QString name = widget->objectName();
        // A hidden widget gets this extra line and is then described as usual, so a list that
        // keeps a widget but hides it differs from one that shows it.
        if (!widget->isVisibleTo(&list)) {
            shown << QStringLiteral("hidden ") + name;
        }
        if (name == u"TranscriptsGroup") {
            shown << widget->findChild<QLabel *>(QStringLiteral("TranscriptsGroupTitle"))->text();
            // Goes by the card's layout and not by its children, since the layout gives the order
            // on the screen. Both this layout and the list's own must hold widgets only: for a
            // spacer or a nested layout, widget() is null.
            QLayout *rows = widget->findChild<QFrame *>(QStringLiteral("TranscriptsCard"))->layout();
            for (int i = 0; i < rows->count(); ++i) {
                self(rows->itemAt(i)->widget(), self);
            }
        } else if (name == u"TranscriptRow") {
            ++laidOutRows;
            // With the height its text takes in a narrow column: a kept row must not keep
            // the height of the text it showed before.
            const QLabel *text = widget->findChild<QLabel *>(QStringLiteral("TranscriptText"));
            shown << widget->findChild<QLabel *>(QStringLiteral("TranscriptTime"))->text() + u' ' + text->text()
                    + QStringLiteral(" (%1 px)").arg(text->heightForWidth(120));
        } else if (name == u"DictationEmptyState") {
            shown << QStringLiteral("empty");
        } else {
            shown << QStringLiteral("---");
        }
    };
    for (int i = 0; i < list.layout()->count(); ++i) {
        describe(list.layout()->itemAt(i)->widget(), describe);
    }
    // Compares the rows met through the layouts with those that exist below the list. With three
    // row widgets of which two are laid out, "stray" is added once.
    for (qsizetype i = laidOutRows; i < list.findChildren<QWidget *>(QStringLiteral("TranscriptRow")).size(); ++i) {
        shown << QStringLiteral("stray");
    }
    return shown;
}

// The history as a screen reader meets it, in every language: each row's Copy and
// Delete named by what they do and described by the entry they act on, following a
// change of language.
TEST_F(DictationTab, EachRowsButtonsSayWhatTheyDoAndToWhichEntryInEveryLanguage)
{
    test::RecordingReporter localeErrors;
    LocaleSettings locales{localeErrors, [] { return QStringList{QStringLiteral("en-GB")}; }};
    runTask(locales.useDeviceLocale());
    auto *root = new ThemedRoot(ThemeDataContainer::desktop());
    TranslationProvider provider(locales, root);
    clock.setNow(std::chrono::system_clock::now());
    const QString at = QDateTime::currentDateTime().addSecs(-600).toUTC().toString(Qt::ISODateWithMs);
    stored = Json::array({Json{{"id", "t1"}, {"owner", "sub-a"}, {"createdAt", at.toStdString()},
                               {"transcript", "Der Patient ist seit drei Tagen fieberfrei."}}});
    start();
    auto *scope = new ProviderScope({provide<DictationViewCubit>([this](ProviderScope &) { return cubit; })}, root);
    auto *layout = new QVBoxLayout(root);
    layout->addWidget(scope);
    scope->setContent(new DictationView(scope));
    provider.resize(820, 620);
    provider.show();
    ASSERT_TRUE(pumpUntil([&] { return root->findChild<QWidget *>(QStringLiteral("TranscriptRow")) != nullptr; }));
    // The page is built once and stays open through the languages, so its buttons have to pick up
    // a change while they are shown.
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        runTask(locales.setLocale(language));
        pumpPending(20);
        EXPECT_EQ(test::accessibilityFaults(&provider), test::Names());
        // Fetched again after each switch, so the expected names are those of the language just
        // set.
        const auto &texts = locales.t().desktop().dictation();
        for (const auto &[name, says] : {std::pair{"TranscriptCopy", texts.copy()}, std::pair{"TranscriptDelete", texts.delete_()}}) {
            QAccessibleInterface *button = QAccessible::queryAccessibleInterface(root->findChild<QWidget *>(QString::fromLatin1(name)));
            EXPECT_EQ(button->text(QAccessible::Name), says) << name;
            // Only the end of the description is fixed: it has to close with the entry's own text,
            // which stays the same in whatever language the page is shown.
            EXPECT_TRUE(button->text(QAccessible::Description).endsWith(QStringLiteral("Der Patient ist seit drei Tagen fieberfrei.")))
                << name << ": " << button->text(QAccessible::Description).toStdString();
        }
    }
}

TEST_F(DictationTab, AChangedListUpdatesTheShownRowsAsARebuildWouldShowThem)
{
    test::RecordingReporter localeErrors;
    LocaleSettings locales{localeErrors, [] { return QStringList{QStringLiteral("en-GB")}; }};
    runTask(locales.useDeviceLocale());
    auto *root = new ThemedRoot(ThemeDataContainer::desktop());
    TranslationProvider provider(locales, root);
    // root needs a layout of its own here, because the lists are added through root->layout()
    // further down.
    new QVBoxLayout(root);
    provider.show();
    // Run only for the cubit that the list widgets take; their entries come from setTranscripts()
    // and not from the back end.
    start();

    // The lists are handed this fixed time, so the groups do not depend on the day of the test
    // run. Seen from 10 June, y at 23:59 on the 9th is yesterday and e at 00:00 on the 8th is
    // earlier.
    const QDateTime now(QDate(2026, 6, 10), QTime(12, 0));
    const auto at = [&](int daysBack, int hour, int minute) {
        return QDateTime(now.date().addDays(-daysBack), QTime(hour, minute));
    };
    const DictationTranscript a{QStringLiteral("a"), QStringLiteral("Erster Befund."), at(0, 8, 0)};
    const DictationTranscript b{QStringLiteral("b"), QStringLiteral("Zweiter Befund."), at(0, 9, 5)};
    const DictationTranscript c{QStringLiteral("c"), QStringLiteral("Neu."), at(0, 11, 59)};
    const DictationTranscript y{QStringLiteral("y"), QStringLiteral("Gestern."), at(1, 23, 59)};
    const DictationTranscript e{QStringLiteral("e"), QStringLiteral("Vorgestern."), at(2, 0, 0)};
    // Both variants keep the id of b, which makes them the same entry with a new text or a new
    // time, and not a removal plus an addition.
    DictationTranscript bEdited = b;
    bEdited.transcript = QStringLiteral("Zweiter Befund, ergänzt um die Laborwerte von heute Morgen.");
    DictationTranscript bMoved = b;
    bMoved.createdAt = at(1, 7, 30);
    const QDateTime tomorrow = now.addDays(1);
    // Each case shows "before" at now and then "after" at afterNow. When the day changes to 11
    // June, the same entries have to move: c and b from today to yesterday, and y from yesterday
    // to earlier. The entry "n" is dated 11 hours before noon, at 01:00 on the 11th, and so opens
    // a new group for today.
    const struct {
        const char *name;
        QList<DictationTranscript> before;
        QList<DictationTranscript> after;
        QDateTime afterNow;
    } cases[] = {
        {"a new entry at the top", {b, a}, {c, b, a}, now},
        {"the first entry of a group that was not shown", {a, e}, {a, y, e}, now},
        {"an entry's text changes", {c, b, a}, {c, bEdited, a}, now},
        {"an entry's time moves it to another group", {c, b, a, y}, {c, a, bMoved, y}, now},
        {"an entry in the middle goes", {c, b, a}, {c, a}, now},
        {"the last entry of a group goes", {a, y, e}, {a, e}, now},
        {"the last entry goes", {a}, {}, now},
        {"the first entry comes", {}, {a}, now},
        {"nothing changes", {b, a, e}, {b, a, e}, now},
        {"the day changes", {c, b, y, e}, {c, b, y, e}, tomorrow},
        {"the day changes and an entry comes", {b, y}, {DictationTranscript{QStringLiteral("n"), QStringLiteral("Nachts."), tomorrow.addSecs(-11 * 3600)}, b, y}, tomorrow},
    };
    for (const auto &testCase : cases) {
        // One list goes through both states while the other only ever sees the final one and
        // serves as the expected result.
        auto *updated = new DictationTranscriptsList(*cubit, root);
        auto *rebuilt = new DictationTranscriptsList(*cubit, root);
        root->layout()->addWidget(updated);
        root->layout()->addWidget(rebuilt);
        updated->setTranscripts(testCase.before, now);
        pumpPending();
        // Holds for an empty "before" too, as the list then shows its empty state.
        ASSERT_EQ(shownBy(*updated).isEmpty(), false) << testCase.name;
        // A QPointer turns null when its widget is destroyed. A new row that happens to be created
        // at the address of an old one is therefore not taken for it.
        QList<QPointer<QWidget>> rowsBefore;
        for (QWidget *row : updated->findChildren<QWidget *>(QStringLiteral("TranscriptRow"))) {
            rowsBefore << row;
        }

        updated->setTranscripts(testCase.after, testCase.afterNow);
        rebuilt->setTranscripts(testCase.after, testCase.afterNow);
        pumpPending();
        EXPECT_EQ(shownBy(*updated), shownBy(*rebuilt)) << testCase.name;
        // Two blank lists would also be equal, so the comparison above proves something only if
        // there is content.
        EXPECT_FALSE(shownBy(*rebuilt).isEmpty()) << testCase.name;

        // The rows of entries that stay are the same widgets (a selection in them stays).
        qsizetype staying = 0;
        // Matches by id alone, so an edited or moved entry counts as staying: its row has to
        // survive a new text and even a change of group.
        for (const DictationTranscript &item : testCase.after) {
            staying += std::any_of(testCase.before.begin(), testCase.before.end(),
                                   [&](const DictationTranscript &old) { return old.id == item.id; });
        }
        qsizetype kept = 0;
        for (QWidget *row : updated->findChildren<QWidget *>(QStringLiteral("TranscriptRow"))) {
            kept += rowsBefore.contains(row);
        }
        // Equality works in both directions. Going from c, b, a to c, a, two entries stay: a count
        // of 1 means that a row was rebuilt, and 3 that the row of b was left behind.
        EXPECT_EQ(kept, staying) << testCase.name;

        // Copy takes the text the row shows now.
        const auto copies = updated->findChildren<QToolButton *>(QStringLiteral("TranscriptCopy"));
        // After an edit this catches a button that still copies the old text. With no entries left
        // there are no buttons, and the loop does nothing.
        for (QToolButton *copy : copies) {
            copy->click();
            EXPECT_EQ(QGuiApplication::clipboard()->text(),
                      copy->parentWidget()->findChild<QLabel *>(QStringLiteral("TranscriptText"))->text())
                << testCase.name;
        }
        // Deleting a widget also takes it out of root's layout, so the next case starts with only
        // its own two lists.
        delete updated;
        delete rebuilt;
    }
}

} // namespace
} // namespace qv

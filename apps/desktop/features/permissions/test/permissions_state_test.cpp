/*
 * Exercises the macOS permission flow at three levels: what the service reads from the system,
 * what the repository does on Allow, and what the cubit publishes over time. All tests but the
 * last script the system's answers through NativePermissions, then read back prompt counters,
 * opened links or published states. The last one uses DeferredPermissionsService instead, since it
 * has to choose the order in which answers arrive. Time comes from a FakeClock, so polling
 * advances only when a test moves the clock.
 */
#include "apps/desktop/features/permissions/test/permissions_test_support.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::permissionstest;
using platform::ListenEventAccess;

namespace {

const QString kAccessibilityLink = QStringLiteral(
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
const QString kListenEventLink = QStringLiteral(
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
const QString kMicrophoneLink = QStringLiteral(
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");

using Missing = std::vector<Permission>;

} // namespace

// Each permission is read where the system keeps it: two through the native host,
// the microphone through its gate.
TEST(PermissionsService, ReadsEachPermissionFromItsSource)
{
    struct Row {
        const char *name;
        bool accessibility;
        ListenEventAccess listen;
        MicrophoneAuthorization microphone;
        Missing missing;
        // Parallel to requiredPermissions(): index 0 is accessibility, 1 input monitoring, 2 the
        // microphone. Accessibility expects true in each row, even when already granted; the other
        // two expect true only while the system has not decided.
        std::vector<bool> canPrompt;
    };
    const Row rows[] = {
        {"all granted", true, ListenEventAccess::Granted, MicrophoneAuthorization::authorized, {}, {true, false, false}},
        {"nothing decided", false, ListenEventAccess::Unknown, MicrophoneAuthorization::notDetermined,
         {Permission::accessibility, Permission::inputMonitoring, Permission::microphone}, {true, true, true}},
        {"listening and microphone denied", true, ListenEventAccess::Denied, MicrophoneAuthorization::denied,
         {Permission::inputMonitoring, Permission::microphone}, {true, false, false}},
        {"microphone restricted", true, ListenEventAccess::Granted, MicrophoneAuthorization::restricted,
         {Permission::microphone}, {true, false, false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        NativePermissions native;
        native.checks.accessibilityTrusted = row.accessibility;
        native.checks.listenAccess = row.listen;
        native.microphone->authorization = row.microphone;
        auto service = native.makeService();
        PermissionsRepository repository(service);
        EXPECT_EQ(test::runTask(repository.missing()), row.missing);
        const Missing required = service->requiredPermissions();
        // An assert rather than an expect, because the loop below uses the position in this list
        // to index row.canPrompt.
        ASSERT_EQ(required, (Missing{Permission::accessibility, Permission::inputMonitoring, Permission::microphone}));
        for (std::size_t i = 0; i < required.size(); ++i) {
            EXPECT_EQ(test::runTask(service->canPrompt(required[i])), row.canPrompt[i]) << permissionName(required[i]).toStdString();
        }
    }
}

// A status answered with none counts as not granted; a failing query fails the whole
// check.
TEST(PermissionsService, AnAnswerOfNoneIsMissingAndAFailedQueryFailsTheCheck)
{
    NativePermissions native;
    // Answers on the host end in place of the scripted checks. Those still say accessibility is
    // granted, so a missing accessibility entry can only come from the null returned here.
    MethodChannel host(QString::fromLatin1(PermissionsServiceMacos::kChannelName), native.hostSide);
    bool failListening = false;
    host.setMethodCallHandler([&](MethodCall call) -> QCoro::Task<QCborValue> {
        if (call.method == QLatin1String("accessibilityStatus")) {
            co_return QCborValue(nullptr);
        }
        // Reached by whatever method is not the accessibility query, so the accessibility answer
        // stays the same in both halves of the test and only the listening side starts to fail.
        if (failListening) {
            throw PlatformException(QStringLiteral("unavailable"), QStringLiteral("No answer."));
        }
        co_return true;
    });
    PermissionsRepository repository(native.makeService());
    // Listening is answered true and the microphone gate is authorized by default, which leaves
    // the null answer as the single missing entry.
    EXPECT_EQ(test::runTask(repository.missing()), Missing{Permission::accessibility});

    failListening = true;
    // The exception has to come out of missing() itself. A partial list would let a caller mistake
    // an unanswered permission for a known one.
    EXPECT_THROW(test::runTask(repository.missing()), PlatformException);
}

// Allow asks the system while it can still prompt and otherwise opens the privacy pane;
// Accessibility always goes through the system's prompt. Every press acts again.
TEST(PermissionsRepository, AllowPromptsWhileTheSystemCanElseOpensThePane)
{
    struct Row {
        const char *name;
        Permission permission;
        ListenEventAccess listen;
        MicrophoneAuthorization microphone;
        // The three counters are totals after two presses, so 2 means that each press reached the
        // system and 0 that neither did.
        int accessibilityPrompts;
        int listenPrompts;
        int microphoneRequests;
        // Empty when no pane should open; otherwise the link expected once per press.
        QString link;
    };
    // The permissions not under test are often given the opposite status. With input monitoring
    // denied, for instance, the microphone is undecided, so consulting the wrong status would
    // raise a microphone request instead of opening the listening pane.
    const Row rows[] = {
        {"accessibility", Permission::accessibility, ListenEventAccess::Denied, MicrophoneAuthorization::denied, 2, 0, 0,
         {}},
        {"input monitoring undecided", Permission::inputMonitoring, ListenEventAccess::Unknown,
         MicrophoneAuthorization::denied, 0, 2, 0, {}},
        {"input monitoring denied", Permission::inputMonitoring, ListenEventAccess::Denied,
         MicrophoneAuthorization::notDetermined, 0, 0, 0, kListenEventLink},
        {"microphone undecided", Permission::microphone, ListenEventAccess::Denied,
         MicrophoneAuthorization::notDetermined, 0, 0, 2, {}},
        {"microphone denied", Permission::microphone, ListenEventAccess::Unknown, MicrophoneAuthorization::denied, 0, 0,
         0, kMicrophoneLink},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        NativePermissions native;
        native.checks.accessibilityTrusted = false;
        native.checks.listenAccess = row.listen;
        native.microphone->authorization = row.microphone;
        PermissionsRepository repository(native.makeService());
        test::runTask(repository.allow(row.permission));
        // The second press runs with the same status as the first and shows that the repository
        // does not remember having asked.
        test::runTask(repository.allow(row.permission));
        EXPECT_EQ(native.checks.accessibilityPrompts, row.accessibilityPrompts);
        EXPECT_EQ(native.checks.listenEventPrompts, row.listenPrompts);
        EXPECT_EQ(native.microphone->requests, row.microphoneRequests);
        const QList<QUrl> links = row.link.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(row.link), QUrl(row.link)};
        EXPECT_EQ(native.opened, links);
    }
    // Allow never opens this pane in the rows above, so its link is checked directly.
    EXPECT_EQ(PermissionsServiceMacos::settingsLink(Permission::accessibility), QUrl(kAccessibilityLink));
}

// The first check fills the state; the poll picks up what changes in the system every
// second; a failed check is reported and keeps the last state; closing stops the poll.
TEST(PermissionsCubit, PollsEverySecondAndKeepsTheLastStateWhenACheckFails)
{
    NativePermissions native;
    native.checks.listenAccess = ListenEventAccess::Denied;
    FakeClock clock;
    RecordingObserver observer;
    auto cubit = std::make_shared<PermissionsCubit>(std::make_shared<PermissionsRepository>(native.makeService()), clock,
                                                    &observer);
    // No value means that no check has finished yet. That differs from an empty list, which means
    // nothing is missing, and so allGranted() must be false here.
    EXPECT_FALSE(cubit->state().missing.has_value());
    EXPECT_FALSE(cubit->state().allGranted());
    QList<PermissionsState> states;
    // Subscribed before initialize() so that the first published state is counted as well.
    auto subscription = cubit->stream().listen([&](const PermissionsState &s) { states << s; });

    test::runTask(cubit->initialize());
    ASSERT_EQ(states.size(), 1);
    EXPECT_EQ(cubit->state().missing, Missing{Permission::inputMonitoring});
    EXPECT_EQ(cubit->state().current(), Permission::inputMonitoring);

    // Nothing changed: the same state is not published again.
    clock.advance(std::chrono::seconds(1));
    // Lets the check started by the tick finish; without it the count below would hold simply
    // because no result had arrived yet.
    test::pumpPending();
    EXPECT_EQ(states.size(), 1);

    native.checks.listenAccess = ListenEventAccess::Granted;
    clock.advance(std::chrono::seconds(1));
    // The tick only starts a check, and its result takes several turns through the channel, so the
    // test pumps until the second state appears.
    ASSERT_TRUE(test::pumpUntil([&] { return states.size() == 2; }));
    EXPECT_TRUE(cubit->state().allGranted());

    // The native side stops answering: reported, the state stays.
    native.adapter.reset();
    // With the adapter gone the next tick's check fails. The last good state must survive this, as
    // a passing failure says nothing about the permissions themselves.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::pumpUntil([&] { return !observer.errors.isEmpty(); }));
    EXPECT_TRUE(observer.errors.front().startsWith(QStringLiteral("PermissionsCubit: "))) << observer.errors.front().toStdString();
    EXPECT_TRUE(cubit->state().allGranted());

    test::runTask(cubit->close());
    // Counted after closing. The adapter is still gone, so a poll that went on would add errors
    // during the next five seconds, and an unchanged count shows that it stopped.
    const int errors = observer.errors.size();
    clock.advance(std::chrono::seconds(5));
    test::pumpPending();
    EXPECT_EQ(observer.errors.size(), errors);
    EXPECT_EQ(states.size(), 2);
}

// A failing Allow (no application opens the settings link) is reported, and the check
// after it still runs.
TEST(PermissionsCubit, AFailingAllowIsReportedAndFollowedByACheck)
{
    NativePermissions native;
    native.checks.listenAccess = ListenEventAccess::Denied;
    native.openerRefuses = true;
    FakeClock clock;
    RecordingObserver observer;
    PermissionsCubit cubit(std::make_shared<PermissionsRepository>(native.makeService()), clock, &observer);
    test::runTask(cubit.initialize());
    EXPECT_EQ(cubit.state().missing, Missing{Permission::inputMonitoring});

    // Granted meanwhile in the system settings: the check after the failure shows it.
    native.checks.listenAccess = ListenEventAccess::Granted;
    // Denied listening cannot prompt, so Allow goes to the settings link, where the opener throws.
    // The error ends up with the observer and not here: runTask returns normally.
    test::runTask(cubit.allow(Permission::inputMonitoring));
    // The opener records a link before it refuses, so the attempt is visible although it failed.
    EXPECT_EQ(native.opened, QList<QUrl>{QUrl(kListenEventLink)});
    // Exactly one error: the failed Allow. The check that follows it succeeds and adds none.
    ASSERT_EQ(observer.errors.size(), 1);
    EXPECT_EQ(observer.errors.front(), QStringLiteral("PermissionsCubit: No app opened ") + kListenEventLink);
    EXPECT_TRUE(cubit.state().allGranted());
    test::runTask(cubit.close());
}

// Checks overlap (ticks, Allow, Check again): a result that arrives after a newer
// check's result is stale and must not replace it, or the signed-in tree would be torn
// down (or built without a permission) for a tick.
TEST(PermissionsCubit, AnOlderCheckAnsweredLastDoesNotReplaceANewerResult)
{
    struct Row {
        const char *name;
        // Whether the answers arrive in the order in which the checks were started.
        bool olderAnswersFirst;
        Missing older;
        Missing newer;
        // The states expected on the stream, in order. In the first row {{}} is one state with
        // nothing missing, not an empty list of states: the newer result is shown and the older
        // one is dropped.
        QList<Missing> shown;
    };
    const Row rows[] = {
        {"older revoked answers after newer granted", false, {Permission::inputMonitoring}, {}, {{}}},
        {"older granted answers after newer revoked", false, {}, {Permission::microphone}, {{Permission::microphone}}},
        {"answers in order", true, {Permission::inputMonitoring}, {}, {{Permission::inputMonitoring}, {}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto service = std::make_shared<DeferredPermissionsService>();
        FakeClock clock;
        PermissionsCubit cubit(std::make_shared<PermissionsRepository>(service), clock);
        QList<Missing> shown;
        // Dereferencing is fine here because a state published after a check carries a value.
        auto subscription = cubit.stream().listen([&](const PermissionsState &s) { shown << *s.missing; });
        spawn(cubit.check(), {}, QStringLiteral("older"));
        spawn(cubit.check(), {}, QStringLiteral("newer"));
        // Three queries for each of the two checks. All six are waiting before one is answered, so
        // a check asks for its permissions without waiting in between, and the two checks really
        // overlap.
        ASSERT_EQ(service->queries.size(), 6u);
        if (row.olderAnswersFirst) {
            service->answerCheck(row.older);
            service->answerCheck(row.newer);
        } else {
            // Answer the newer check's queries first.
            std::deque<std::shared_ptr<DeferredPermissionsService::Query>> older(service->queries.begin(),
                                                                               service->queries.begin() + 3);
            // The first three queries belong to the older check. Taking them out puts the newer
            // check's queries at the front, where answerCheck() looks; they are put back once the
            // newer check is answered.
            service->queries.erase(service->queries.begin(), service->queries.begin() + 3);
            service->answerCheck(row.newer);
            service->queries = older;
            service->answerCheck(row.older);
        }
        test::pumpPending();
        EXPECT_EQ(shown, row.shown);
        test::runTask(cubit.close());
    }
}

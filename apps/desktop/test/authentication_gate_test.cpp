/*
 * Drives the authentication gate and the signed-in chain with fakes, checking which view shows
 * after each identity event and in what order a session's objects are made and released. A test
 * gives an answer through FakeIdentity, pumps the event loop until the gate has moved, then finds
 * widgets by object name. For the chain tests, recordingChain() fills the slots with Named objects
 * that write to one SessionLog, so a whole build or teardown is compared as a list of lines.
 */
#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/features/permissions/view/permissions_gate.h"
#include "apps/desktop/test/app_test_support.h"
#include "apps/desktop/services/frame_services.h"
#include "packages/common/utils/value_notifier.h"
#include "packages/common/widgets/toast_notification.h"
#include "packages/crash_reporting/uncaught_error_hooks.h"
#include "runtime/core/later_turn.h"
#include "testkit/accessibility_events.h"

#include "packages/localization/locale_settings.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;
using Shown = AuthenticationGate::Shown;

namespace {

// Takes null, so a widget that was never built counts the same as a hidden one. isVisible() is
// also false when a parent is hidden.
bool visible(QWidget *w)
{
    return w && w->isVisible();
}

} // namespace

TEST(AuthenticationGate, SpinnerThenLoginThenCancelAndLoginIntoTheScaffold)
{
    TestApp app;
    AuthenticationGate *gate = app.gate();
    ASSERT_NE(gate, nullptr);
    // The initialize call stays open until the test answers it, which holds the gate in its
    // loading state for as long as these checks need.
    EXPECT_EQ(gate->shown(), Shown::loading);
    EXPECT_TRUE(visible(app.find<QWidget>("LoadingView")));

    FakeIdentity::answer(app.identity->initializeCalls, false);
    ASSERT_TRUE(test::pumpUntil([&] { return gate->shown() == Shown::login; }));
    auto *login = app.find<QPushButton>("LoginButton");
    ASSERT_TRUE(visible(login));
    EXPECT_EQ(login->text(), QStringLiteral("Log in"));
    EXPECT_EQ(app.find<QLabel>("LoginTitle")->text(), QStringLiteral("Get started."));
    EXPECT_TRUE(visible(app.find<QWidget>("LoginPhoto")));

    QTest::mouseClick(login, Qt::LeftButton);
    // Nothing is pumped after the click, so the swap of the two buttons has to happen within the
    // click's own handling.
    auto *cancel = app.find<QPushButton>("LoginCancelButton");
    ASSERT_TRUE(visible(cancel));
    EXPECT_FALSE(visible(login));
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_EQ(app.identity->cancelCalls, 1);
    EXPECT_TRUE(visible(login));
    // The abandoned browser login comes back later: it changes nothing.
    FakeIdentity::answer(app.identity->loginCalls, true);
    EXPECT_EQ(gate->shown(), Shown::login);

    // Cancelling only counted a call and left the first login call queued; the late answer above
    // took it off. The next answer therefore belongs to this second click.
    QTest::mouseClick(login, Qt::LeftButton);
    FakeIdentity::answer(app.identity->loginCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return gate->shown() == Shown::signedIn; }));
    EXPECT_NE(app.find<MainScaffoldView>("MainScaffoldView"), nullptr);
}

// A session the back end ended leads to the login view, which says so (never to the
// spinner), to a screen reader as an alert; a plain start without a session shows no
// such notice.
TEST(AuthenticationGate, AnEndedSessionShowsTheLoginViewWithItsNotice)
{
    // Declared before the app so that it listens from the first view on.
    test::AccessibilityEventLog log;
    // What the notice said as an alert, each time it appeared.
    const auto alerts = [&] {
        QStringList said;
        // take() hands over only what came since the last call, so each use of alerts() covers a
        // stretch of the test of its own.
        for (const test::AccessibilityEvent &event : log.take()) {
            if (event.type == QAccessible::Alert && event.objectName == QLatin1String("LoginSessionEndedNotice")) {
                // A wrong role leaves a marker in the list instead of being skipped, so the
                // comparison fails visibly.
                said << (event.role == QAccessible::AlertMessage ? event.name : QStringLiteral("(not an alert)"));
            }
        }
        return said;
    };
    TestApp app;
    AuthenticationGate *gate = app.gate();
    FakeIdentity::answer(app.identity->initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return gate->shown() == Shown::signedIn; }));
    app.identity->invalidated.add({});
    ASSERT_TRUE(test::pumpUntil([&] { return gate->shown() == Shown::login; }));
    auto *notice = app.find<QLabel>("LoginSessionEndedNotice");
    ASSERT_TRUE(visible(notice));
    EXPECT_EQ(notice->text(), QStringLiteral("Your session has ended. Please log in again."));
    EXPECT_EQ(alerts(), QStringList{QStringLiteral("Your session has ended. Please log in again.")});
    EXPECT_TRUE(visible(app.find<QPushButton>("LoginButton")));

    // Logging in again takes the notice away.
    QTest::mouseClick(app.find<QPushButton>("LoginButton"), Qt::LeftButton);
    // The label is looked up anew each time and may be null, so the check holds whether the notice
    // was hidden or removed with its view.
    EXPECT_FALSE(visible(app.find<QLabel>("LoginSessionEndedNotice")));
    QTest::mouseClick(app.find<QPushButton>("LoginCancelButton"), Qt::LeftButton);
    EXPECT_FALSE(visible(app.find<QLabel>("LoginSessionEndedNotice")));

    TestApp fresh;
    FakeIdentity::answer(fresh.identity->initializeCalls, false);
    ASSERT_TRUE(test::pumpUntil([&] { return fresh.gate()->shown() == Shown::login; }));
    EXPECT_FALSE(visible(fresh.find<QLabel>("LoginSessionEndedNotice")));
    // Covers everything since the first alert: the new login, its cancelling and the whole start
    // of the second app.
    EXPECT_EQ(alerts(), QStringList());
}

TEST(AuthenticationGate, ANarrowWindowShowsTheLoginWithoutThePhoto)
{
    TestApp app;
    FakeIdentity::answer(app.identity->initializeCalls, false);
    ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == Shown::login; }));
    // Lifts any minimum size first, since it would stop the window from shrinking to 640.
    app.provider->window()->setMinimumSize(0, 0);
    app.provider->window()->resize(640, 700);
    test::pumpPending();
    EXPECT_FALSE(visible(app.find<QWidget>("LoginPhoto")));
    EXPECT_TRUE(visible(app.find<QPushButton>("LoginButton")));
    app.provider->window()->resize(1000, 700);
    test::pumpPending();
    EXPECT_TRUE(visible(app.find<QWidget>("LoginPhoto")));
}

// Without a keychain service the store keeps the sign-in for this session only; the
// user is told so once, on the window, whenever the store finds out.
TEST(AuthenticationGate, ASessionOnlySignInIsToldOnce)
{
    TestApp app;
    // Counts the toasts that exist in the whole window now, so a second one would show up beside
    // the first.
    auto toasts = [&] {
        QStringList texts;
        for (ErrorToast *toast : app.provider->window()->findChildren<ErrorToast *>()) {
            texts << toast->title();
        }
        return texts;
    };
    test::pumpPending();
    EXPECT_TRUE(toasts().isEmpty()) << "nothing found out yet: nothing to tell";
    ValueNotifier<bool> &sessionOnly = app.test.context().frame().credentialsSessionOnly();
    sessionOnly.setValue(true);
    ASSERT_TRUE(test::pumpUntil([&] { return !toasts().isEmpty(); }));
    EXPECT_EQ(toasts(), QStringList{"No keychain is available: you stay signed in only until quorvane quits."});
    // Going back to false makes the second true a real change, so the single toast shows that the
    // telling is limited to once and not merely that nothing changed.
    sessionOnly.setValue(false);
    sessionOnly.setValue(true);
    test::pumpPending();
    EXPECT_EQ(toasts().size(), 1) << "told once";
}

TEST(AuthenticationGate, AnIdentityRepositoryThatCannotBeBuiltLeavesTheGateEmptyAndIsReported)
{
    // TestApp would supply its own working identity, so the tree is put together by hand here
    // around a factory that throws.
    TestInstance test;
    AppContext &c = test.context();
    test::runTask(c.localeSettings().useDeviceLocale());
    QStringList framework;
    // Has to be set before DesktopApp is constructed: the factory throws while the widgets are
    // being built, and the report is checked without pumping.
    c.uncaughtErrors().setFrameworkErrorHandler([&](const crash::UncaughtErrorHooks::FrameworkError &details) {
        framework << details.context + QStringLiteral(": ") + describeError(details.error);
    });
    DesktopAppParts parts;
    parts.identity = []() -> std::shared_ptr<AuthenticationRepository> {
        throw Error("The environment file lacks AUTH0_DOMAIN.");
    };
    parts.crashReportUser = std::make_shared<NoCrashUser>();
    parts.urls = std::make_shared<UrlLauncher>(QUrl(), nullptr, nullptr);
    auto *provider = new TranslationProvider(c.localeSettings(), nullptr);
    provider->layout()->addWidget(new DesktopApp(c, std::move(parts), provider));
    test.instance->setRootView(provider);
    auto *gate = provider->findChild<AuthenticationGate *>();
    ASSERT_NE(gate, nullptr);
    // The gate widget itself exists, but has neither a cubit nor a view in it.
    EXPECT_EQ(gate->cubit(), nullptr);
    EXPECT_EQ(gate->current(), nullptr);
    EXPECT_EQ(framework, QStringList{"building _AuthenticationGate: The environment file lacks AUTH0_DOMAIN."});
}

namespace {

// Per-session objects that write their life into one log.
struct SessionLog {
    QStringList lines;
};
// ProviderScope finds objects by type, so N serves only to make each alias below a type of its
// own; without it, reading Microphones could not be told from reading Shortcuts. The log is held
// by reference and must outlive every object.
template <int N>
struct Named {
    Named(const char *name, SessionLog &log) : name(QString::fromLatin1(name)), log(log) { log.lines << "create " + this->name; }
    QCoro::Task<void> dispose()
    {
        // Written before the coroutine suspends, so the log shows the order in which disposals
        // start, even though each ends in a later turn.
        log.lines << "dispose " + name;
        co_await laterTurn();
    }
    QCoro::Task<void> close()
    {
        log.lines << "close " + name;
        co_return;
    }
    QString name;
    SessionLog &log;
};
using UserSettings = Named<0>;
using Microphones = Named<1>;
using Shortcuts = Named<2>;
using Sounds = Named<3>;
using Orchestrator = Named<4>;
using OnboardingHolder = Named<5>;
using ScaffoldHolder = Named<6>;

// Without a `release` the object leaves no line at teardown. With the default `creation` it is
// made when first read, so the "create" lines follow the order of reads, not the order of the
// entries. `name` is kept as a pointer and used later, so it must be a string that stays alive,
// such as a literal.
template <typename T>
ProviderScope::Entry entry(const char *name, SessionLog &log, std::function<void(std::shared_ptr<T>)> release = {},
                           ProviderScope::Creation creation = ProviderScope::Creation::onFirstRead)
{
    return provide<T>([name, &log](ProviderScope &) { return std::make_shared<T>(name, log); }, std::move(release), creation);
}

// A permissions gate whose permissions the test takes away and gives back.
class FakePermissionsGate : public ProviderScope {
public:
    FakePermissionsGate(BuildInner inner, QWidget *parent) : ProviderScope({}, parent), _inner(std::move(inner))
    {
        setObjectName(QStringLiteral("PermissionsGate"));
        // Builds the content within the constructor, so it comes after _inner has been set.
        setGranted(true);
    }
    void setGranted(bool granted)
    {
        // Null content takes away everything below the gate, and with it the session; granting
        // calls _inner again, which builds new objects.
        setContent(granted ? _inner(this) : nullptr);
    }

private:
    BuildInner _inner;
};

// The chain with every slot filled as the later features fill it.
SignedInChain recordingChain(AppContext &context, SessionLog &log, QPointer<FakePermissionsGate> *permissions)
{
    const std::weak_ptr<ErrorReporter> errors = context.errorsRef();
    SignedInChain chain;
    // Runs for every sign-in and points the test at the newest gate; the QPointer turns null when
    // that gate is deleted.
    chain.permissionsGate = [permissions](QWidget *parent, BuildInner inner) -> QWidget * {
        auto *gate = new FakePermissionsGate(std::move(inner), parent);
        *permissions = gate;
        return gate;
    };
    // Released in reverse order of creation, so shortcuts go before microphones. User settings and
    // sounds have no release and never appear in a teardown.
    chain.sessionRepositories = {entry<UserSettings>("user settings", log),
                                 entry<Microphones>("microphones", log, disposeOnRelease<Microphones>(errors)),
                                 entry<Shortcuts>("shortcuts", log, disposeOnRelease<Shortcuts>(errors)),
                                 entry<Sounds>("sounds", log)};
    // The settings gate is the first to read the settings repository.
    chain.settingsGate = [](QWidget *parent, BuildInner inner) -> QWidget * {
        // The value is dropped: the read is there to create the object.
        ProviderScope::read<UserSettings>(parent);
        return inner(parent);
    };
    // Made at once, and its reads create what is still missing: microphones, shortcuts and sounds,
    // in that order, then the orchestrator's own line. User settings already exist from the
    // settings gate, so they add no second line.
    chain.sessionOrchestrator = {provide<Orchestrator>(
        [&log](ProviderScope &scope) {
            ProviderScope::read<UserSettings>(&scope);
            ProviderScope::read<Microphones>(&scope);
            ProviderScope::read<Shortcuts>(&scope);
            ProviderScope::read<Sounds>(&scope);
            return std::make_shared<Orchestrator>("orchestrator", log);
        },
        disposeOnRelease<Orchestrator>(errors), ProviderScope::Creation::atOnce)};
    // The holder is created with the scope, before inner() builds the scaffold, which puts its
    // line ahead of the scaffold holder's.
    chain.onboardingGate = [&log, errors](QWidget *parent, BuildInner inner) -> QWidget * {
        auto *gate = new ProviderScope({entry<OnboardingHolder>("onboarding holder", log,
                                                                closeOnRelease<OnboardingHolder>(errors),
                                                                ProviderScope::Creation::atOnce)},
                                       parent);
        gate->setContent(inner(gate));
        return gate;
    };
    CubitObserver *observer = &context.cubitObserver();
    chain.mainScaffold = [&log, observer, errors](QWidget *parent) -> QWidget * {
        MainScaffoldParts parts;
        parts.holders.push_back(entry<ScaffoldHolder>("scaffold holder", log, closeOnRelease<ScaffoldHolder>(errors)));
        // The scaffold holder waits for its first read, and this listener makes it, which gives
        // the last line of a build.
        parts.listeners.push_back([](QWidget *scaffold) { ProviderScope::read<ScaffoldHolder>(scaffold); });
        return new MainScaffoldView(std::move(parts), observer, errors, parent);
    };
    return chain;
}

} // namespace

// What a session made goes, innermost first, whenever the chain is removed; a new
// sign-in makes everything anew.
TEST(SignedInChain, TeardownOrderOnSignOutInvalidationAndALostPermission)
{
    // The log and the pointer are declared before the app, because its chain refers to both and
    // still writes to the log when the app is destroyed.
    SessionLog log;
    QPointer<FakePermissionsGate> permissions;
    TestApp app([&](AppContext &c) { return recordingChain(c, log, &permissions); });
    AuthenticationGate *gate = app.gate();
    const QStringList built{"create user settings", "create microphones", "create shortcuts", "create sounds",
                            "create orchestrator", "create onboarding holder", "create scaffold holder"};
    // The build order backwards, less the two objects without a release: seven are created, user
    // settings and sounds drop out, five lines remain.
    const QStringList teardown{"close scaffold holder", "close onboarding holder", "dispose orchestrator",
                               "dispose shortcuts", "dispose microphones"};

    FakeIdentity::answer(app.identity->initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return gate->shown() == Shown::signedIn; }));
    EXPECT_EQ(log.lines, built);

    struct Row {
        const char *name;
        std::function<void()> end;
        std::function<void()> again;
    };
    // The first two rows end at the login view, so `again` has to log in; a lost permission leaves
    // the user signed in and needs only the grant. Each row ends with a full session, which the
    // next row starts from.
    const Row rows[] = {
        {"sign-out",
         [&] { spawn(gate->cubit()->logout(), {}, QStringLiteral("test")); },
         [&] {
             QTest::mouseClick(app.find<QPushButton>("LoginButton"), Qt::LeftButton);
             FakeIdentity::answer(app.identity->loginCalls, true);
         }},
        {"session invalidated",
         [&] { app.identity->invalidated.add({}); },
         [&] {
             QTest::mouseClick(app.find<QPushButton>("LoginButton"), Qt::LeftButton);
             FakeIdentity::answer(app.identity->loginCalls, true);
         }},
        {"permission lost", [&] { permissions->setGranted(false); }, [&] { permissions->setGranted(true); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log.lines.clear();
        row.end();
        // Waits for five lines and then pumps once more, so that a surplus or repeated release
        // would still land in the log before the exact comparison.
        ASSERT_TRUE(test::pumpUntil([&] { return log.lines.size() >= teardown.size(); }));
        test::pumpPending();
        EXPECT_EQ(log.lines, teardown);
        EXPECT_EQ(app.find<MainScaffoldView>("MainScaffoldView"), nullptr);

        log.lines.clear();
        row.again();
        ASSERT_TRUE(test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; }));
        EXPECT_EQ(log.lines, built);
    }
}

// With the app's own permissions gate: a permission the system takes away is found by
// the next poll tick, and the session goes innermost first; given back, it is built anew.
TEST(SignedInChain, APermissionLostOnAPollTickRemovesTheSessionAndAGrantBuildsItAgain)
{
    SessionLog log;
    // Stays null: the slot that would set it is replaced below by the app's own gate, while the
    // rest of the chain still records.
    QPointer<FakePermissionsGate> unused;
    TestApp app([&](AppContext &c) {
        SignedInChain chain = recordingChain(c, log, &unused);
        chain.permissionsGate = defaultSignedInChain(c).permissionsGate;
        return chain;
    });
    const QStringList built{"create user settings", "create microphones", "create shortcuts", "create sounds",
                            "create orchestrator", "create onboarding holder", "create scaffold holder"};
    const QStringList teardown{"close scaffold holder", "close onboarding holder", "dispose orchestrator",
                               "dispose shortcuts", "dispose microphones"};
    FakeIdentity::answer(app.identity->initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; }));
    EXPECT_EQ(log.lines, built);

    log.lines.clear();
    app.permissionChecks.accessibilityTrusted = false;
    // Pumping does not move the fake clock, so no poll tick comes and the loss must go unnoticed
    // so far.
    test::pumpPending();
    EXPECT_TRUE(log.lines.isEmpty());
    // One second on the fake clock brings the next tick, which reads the withdrawn permission and
    // takes the session down.
    app.test.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::pumpUntil([&] { return log.lines.size() >= teardown.size(); }));
    test::pumpPending();
    EXPECT_EQ(log.lines, teardown);
    EXPECT_EQ(app.find<MainScaffoldView>("MainScaffoldView"), nullptr);
    EXPECT_NE(app.find<QWidget>("PermissionsView"), nullptr);

    log.lines.clear();
    app.permissionChecks.accessibilityTrusted = true;
    // The permissions screen keeps polling, so the grant too is found by a tick and needs no
    // click.
    app.test.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; }));
    EXPECT_EQ(log.lines, built);
    EXPECT_EQ(app.find<QWidget>("PermissionsView"), nullptr);
}

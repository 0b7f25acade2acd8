#include "packages/common/features/authentication/bloc/authentication_cubit.h"
#include "runtime/async/spawn.h"
#include "runtime/core/later_turn.h"
#include "runtime/core/error.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

using namespace qv;
using S = AuthenticationStatus;

namespace {

// A failure of the browser login, with the identity service's code.
class FakeWebAuthError : public Error {
public:
    explicit FakeWebAuthError(QString code) : Error("Web authentication failed."), code(std::move(code)) {}
    QString code;
};

// One call that the test answers later: with a value or with a failure. Only the fixture
// holds the answering end; a call it never answered ends when the fixture goes.
template <typename T>
struct Pending {
    StreamController<T> answer = StreamController<T>::single();
    Pending() = default;
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
    ~Pending() { answer.close(); }
    void complete(T value) { answer.add(std::move(value)); }
    void fail(std::exception_ptr error) { answer.addError(error); }
};

class FakeRepository final : public AuthenticationRepository {
public:
    QCoro::Task<bool> initialize() override { return await(initializeCalls); }
    QCoro::Task<bool> login() override { return await(loginCalls); }
    void cancelLogin() override { ++cancelCalls; }
    QCoro::Task<void> logout() override
    {
        const bool ok = co_await await(logoutCalls);
        Q_UNUSED(ok);
    }
    QCoro::Task<QString> getCurrentUserId() override
    {
        co_await laterTurn();
        if (userIdFailure) {
            std::rethrow_exception(userIdFailure);
        }
        const QString id = userId;
        co_return id;
    }
    QCoro::Task<QMap<QString, QString>> getCurrentUserAttributes() override
    {
        const QMap<QString, QString> copy = attributes;
        co_return copy;
    }
    Stream<std::monostate> sessionInvalidated() const override { return invalidated.stream(); }
    std::optional<QString> webAuthErrorCode(std::exception_ptr error) const override
    {
        try {
            std::rethrow_exception(error);
        } catch (const FakeWebAuthError &e) {
            return e.code;
        } catch (...) {
            return std::nullopt;
        }
    }

    std::deque<std::shared_ptr<Pending<bool>>> initializeCalls, loginCalls, logoutCalls;
    int cancelCalls = 0;
    QString userId = QStringLiteral("auth0|user-1");
    std::exception_ptr userIdFailure;
    QMap<QString, QString> attributes{{QStringLiteral("sub"), QStringLiteral("auth0|user-1")},
                                      {QStringLiteral("email"), QStringLiteral("ada@example.org")}};
    StreamController<std::monostate> invalidated = StreamController<std::monostate>::broadcast(Delivery::Sync);

private:
    static QCoro::Task<bool> await(std::deque<std::shared_ptr<Pending<bool>>> &calls)
    {
        // The waiting call keeps only the listening end.
        const Stream<bool> answer = calls.emplace_back(std::make_shared<Pending<bool>>())->answer.stream();
        const bool value = co_await answer.first();
        co_return value;
    }
};

class RecordingCrashUser final : public CrashReportUser {
public:
    QCoro::Task<void> setUser(QString userId, std::optional<QString> email) override
    {
        calls << QStringLiteral("set %1 %2").arg(userId, email.value_or(QStringLiteral("<none>")));
        co_return;
    }
    QCoro::Task<void> clearUser() override
    {
        calls << QStringLiteral("clear");
        co_return;
    }
    QStringList calls;
};

class RecordingObserver final : public CubitObserver {
public:
    void onError(const QString &typeName, std::exception_ptr error) override
    {
        reports << typeName + QStringLiteral(": ") + describeError(error);
    }
    QStringList reports;
};

struct Fixture {
    FakeRepository repository;
    RecordingCrashUser crashUser;
    RecordingObserver observer;
    std::shared_ptr<test::RecordingReporter> errors = std::make_shared<test::RecordingReporter>();
    AuthenticationCubit cubit{repository, crashUser, &observer, errors};
    std::vector<S> statuses;
    StreamSubscription watch = cubit.stream().listen([this](const AuthenticationState &s) { statuses.push_back(s.status); });

    void start(QCoro::Task<void> task) { spawn(std::move(task), errors, QStringLiteral("test")); }
    // Answers the oldest open call of `calls`.
    static void answer(std::deque<std::shared_ptr<Pending<bool>>> &calls, bool value)
    {
        ASSERT_FALSE(calls.empty());
        calls.front()->complete(value);
        calls.pop_front();
        test::pumpPending();
    }
    static void fail(std::deque<std::shared_ptr<Pending<bool>>> &calls, std::exception_ptr error)
    {
        ASSERT_FALSE(calls.empty());
        calls.front()->fail(error);
        calls.pop_front();
        test::pumpPending();
    }
};

std::exception_ptr cancelled(const char *code) { return std::make_exception_ptr(FakeWebAuthError(QString::fromLatin1(code))); }
std::exception_ptr failure(const char *message) { return std::make_exception_ptr(Error(message)); }

} // namespace

// Each row drives the holder through one story and names what it must show and report.
TEST(AuthenticationCubit, StateTable)
{
    struct Row {
        const char *name;
        std::function<void(Fixture &)> story;
        std::vector<S> statuses;
        QStringList reports;
        QStringList crashUser;
    };
    const QStringList none;
    const QString reported = QStringLiteral("AuthenticationCubit: %1");
    const Row rows[] = {
        {"stored session", [](Fixture &f) { f.start(f.cubit.initialize()); Fixture::answer(f.repository.initializeCalls, true); },
         {S::loading, S::authenticated}, none, {QStringLiteral("set auth0|user-1 ada@example.org")}},
        {"nothing stored", [](Fixture &f) { f.start(f.cubit.initialize()); Fixture::answer(f.repository.initializeCalls, false); },
         {S::loading, S::unauthenticated}, none, {QStringLiteral("clear")}},
        {"stored session unreadable",
         [](Fixture &f) { f.start(f.cubit.initialize()); Fixture::fail(f.repository.initializeCalls, failure("Keychain locked.")); },
         {S::loading, S::error}, {reported.arg("Keychain locked.")}, none},
        {"login", [](Fixture &f) { f.start(f.cubit.login()); Fixture::answer(f.repository.loginCalls, true); },
         {S::loggingIn, S::authenticated}, none, {QStringLiteral("set auth0|user-1 ada@example.org")}},
        {"login without credentials", [](Fixture &f) { f.start(f.cubit.login()); Fixture::answer(f.repository.loginCalls, false); },
         {S::loggingIn, S::unauthenticated}, none, {QStringLiteral("clear")}},
        {"login fails",
         [](Fixture &f) { f.start(f.cubit.login()); Fixture::fail(f.repository.loginCalls, failure("Token exchange failed.")); },
         {S::loggingIn, S::unauthenticated}, {reported.arg("Token exchange failed.")}, {QStringLiteral("clear")}},
        {"user closed the browser login",
         [](Fixture &f) { f.start(f.cubit.login()); Fixture::fail(f.repository.loginCalls, cancelled("USER_CANCELLED")); },
         {S::loggingIn, S::unauthenticated}, none, {QStringLiteral("clear")}},
        {"login taken over by a newer one",
         [](Fixture &f) { f.start(f.cubit.login()); Fixture::fail(f.repository.loginCalls, cancelled("a0.authentication_canceled")); },
         {S::loggingIn, S::unauthenticated}, none, {QStringLiteral("clear")}},
        {"other web login failure is reported",
         [](Fixture &f) { f.start(f.cubit.login()); Fixture::fail(f.repository.loginCalls, cancelled("a0.browser_not_available")); },
         {S::loggingIn, S::unauthenticated}, {reported.arg("Web authentication failed.")}, {QStringLiteral("clear")}},
        {"cancel, then the browser returns credentials",
         [](Fixture &f) {
             f.start(f.cubit.login());
             f.cubit.cancelLogin();
             Fixture::answer(f.repository.loginCalls, true);
         },
         {S::loggingIn, S::unauthenticated}, none, {QStringLiteral("clear")}},
        {"cancel, then the login fails",
         [](Fixture &f) {
             f.start(f.cubit.login());
             f.cubit.cancelLogin();
             Fixture::fail(f.repository.loginCalls, failure("Token exchange failed."));
         },
         {S::loggingIn, S::unauthenticated}, none, {QStringLiteral("clear")}},
        {"cancel outside a login changes nothing",
         [](Fixture &f) {
             f.start(f.cubit.initialize());
             Fixture::answer(f.repository.initializeCalls, true);
             f.cubit.cancelLogin();
         },
         {S::loading, S::authenticated}, none, {QStringLiteral("set auth0|user-1 ada@example.org")}},
        {"sign-out",
         [](Fixture &f) {
             f.start(f.cubit.initialize());
             Fixture::answer(f.repository.initializeCalls, true);
             f.start(f.cubit.logout());
             Fixture::answer(f.repository.logoutCalls, true);
         },
         {S::loading, S::authenticated, S::loading, S::unauthenticated}, none,
         {QStringLiteral("set auth0|user-1 ada@example.org"), QStringLiteral("clear")}},
        {"sign-out fails unexpectedly",
         [](Fixture &f) { f.start(f.cubit.logout()); Fixture::fail(f.repository.logoutCalls, failure("Store gone.")); },
         {S::loading, S::error}, {reported.arg("Store gone.")}, none},
        {"session invalidated while signed in",
         [](Fixture &f) {
             f.start(f.cubit.initialize());
             Fixture::answer(f.repository.initializeCalls, true);
             f.repository.invalidated.add({});
         },
         {S::loading, S::authenticated, S::unauthenticated}, none,
         {QStringLiteral("set auth0|user-1 ada@example.org"), QStringLiteral("clear")}},
        {"session invalidated during a login wins over its result",
         [](Fixture &f) {
             f.start(f.cubit.login());
             f.repository.invalidated.add({});
             Fixture::answer(f.repository.loginCalls, true);
         },
         {S::loggingIn, S::unauthenticated}, none, {QStringLiteral("clear")}},
        {"user id unreadable while signed in",
         [](Fixture &f) {
             f.repository.userIdFailure = failure("No credentials.");
             f.start(f.cubit.initialize());
             Fixture::answer(f.repository.initializeCalls, true);
         },
         {S::loading, S::authenticated}, {reported.arg("No credentials.")}, {QStringLiteral("clear")}},
        {"user id unreadable after signing out again",
         [](Fixture &f) {
             f.repository.userIdFailure = failure("No credentials.");
             f.start(f.cubit.initialize());
             f.repository.initializeCalls.front()->complete(true);
             f.repository.initializeCalls.pop_front();
             // The sign-in is applied, then the session dies before the user id arrives.
             ASSERT_TRUE(test::pumpUntil([&] { return f.cubit.state().status == S::authenticated; }));
             f.repository.invalidated.add({});
             test::pumpPending();
         },
         {S::loading, S::authenticated, S::unauthenticated}, none, {QStringLiteral("clear")}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        row.story(f);
        test::pumpPending();
        EXPECT_EQ(f.statuses, row.statuses);
        EXPECT_EQ(f.observer.reports, row.reports);
        EXPECT_EQ(f.crashUser.calls, row.crashUser);
        EXPECT_TRUE(f.errors->reports.isEmpty()) << f.errors->reports.join(u'\n').toStdString();
    }
}

// The first login of a cancel-and-retry ends late (here: the newer login cancels it);
// only the newer one decides the status.
TEST(AuthenticationCubit, CancelAlwaysTellsTheRepositoryAndALateEndOfTheCancelledLoginIsIgnored)
{
    Fixture f;
    f.cubit.cancelLogin();
    EXPECT_EQ(f.repository.cancelCalls, 1);
    EXPECT_EQ(f.cubit.state().status, S::initial);
    f.start(f.cubit.login());
    f.cubit.cancelLogin();
    EXPECT_EQ(f.repository.cancelCalls, 2);
    EXPECT_EQ(f.cubit.state().status, S::unauthenticated);
    // A second login after cancelling is a fresh one, applied as usual.
    f.start(f.cubit.login());
    Fixture::fail(f.repository.loginCalls, cancelled("a0.authentication_canceled")); // the abandoned one
    EXPECT_EQ(f.cubit.state().status, S::loggingIn);
    Fixture::answer(f.repository.loginCalls, true);
    EXPECT_EQ(f.cubit.state().status, S::authenticated);
}

TEST(AuthenticationCubit, AfterCloseNothingIsAppliedOrReported)
{
    Fixture f;
    f.start(f.cubit.login());
    f.start(f.cubit.close());
    test::pumpPending();
    f.repository.invalidated.add({});
    Fixture::fail(f.repository.loginCalls, failure("Late failure."));
    EXPECT_EQ(f.statuses, (std::vector<S>{S::loggingIn}));
    EXPECT_TRUE(f.observer.reports.isEmpty());
    EXPECT_FALSE(f.repository.invalidated.hasListener());
}

TEST(AuthenticationCubit, AProfileWithoutEmailSetsTheUserWithoutOne)
{
    Fixture f;
    f.repository.attributes = {{QStringLiteral("sub"), QStringLiteral("auth0|user-1")}};
    f.start(f.cubit.initialize());
    Fixture::answer(f.repository.initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return !f.crashUser.calls.isEmpty(); }));
    EXPECT_EQ(f.crashUser.calls, QStringList{QStringLiteral("set auth0|user-1 <none>")});
}

// A session the back end ended shows the login view with its notice; the notice goes
// with the next change the user makes (a login, even a cancelled one) and never comes
// with a sign-out of the user's own.
TEST(AuthenticationCubit, AnEndedSessionIsToldUntilTheUserActs)
{
    Fixture f;
    std::vector<bool> notices;
    const StreamSubscription watch =
        f.cubit.stream().listen([&](const AuthenticationState &s) { notices.push_back(s.sessionEnded); });
    f.start(f.cubit.initialize());
    Fixture::answer(f.repository.initializeCalls, true);
    f.repository.invalidated.add({});
    f.repository.invalidated.add({}); // several clients find out together: one change
    test::pumpPending();
    EXPECT_EQ(f.cubit.state(), (AuthenticationState{S::unauthenticated, true}));

    f.start(f.cubit.login());
    f.cubit.cancelLogin();
    test::pumpPending();
    EXPECT_EQ(f.statuses, (std::vector<S>{S::loading, S::authenticated, S::unauthenticated, S::loggingIn, S::unauthenticated}));
    EXPECT_EQ(notices, (std::vector<bool>{false, false, true, false, false}));

    f.start(f.cubit.login());
    Fixture::answer(f.repository.loginCalls, true);
    Fixture::answer(f.repository.loginCalls, true);
    f.start(f.cubit.logout());
    Fixture::answer(f.repository.logoutCalls, true);
    EXPECT_EQ(f.cubit.state(), (AuthenticationState{S::unauthenticated, false}));
}

// An ended session waits for what its hold still runs (a dictation) before the login
// view comes: the signed-in views stay while it runs, then the notice is told. A
// sign-out of the user's own meanwhile has left already, and without the notice; a
// failing hold is reported and does not keep the user signed in.
TEST(AuthenticationCubit, AnEndedSessionLeavesOnceItsHoldIsDone)
{
    struct Row {
        const char *name;
        bool holdFails;
        bool userSignsOutMeanwhile;
        AuthenticationState after;
        int reports;
    };
    const Row rows[] = {
        {"the hold ends", false, false, {S::unauthenticated, true}, 0},
        {"the hold fails", true, false, {S::unauthenticated, true}, 1},
        {"the user signs out while it runs", false, true, {S::unauthenticated, false}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        auto release = std::make_shared<Pending<bool>>();
        int holds = 0;
        f.cubit.setSessionEndHold([&holds, answer = release->answer.stream(), fails = row.holdFails]() -> QCoro::Task<void> {
            return [](int &holds, Stream<bool> answer, bool fails) -> QCoro::Task<void> {
                ++holds;
                co_await answer.first();
                if (fails) {
                    throw Error("The dictation could not be finished.");
                }
            }(holds, answer, fails);
        });
        f.start(f.cubit.initialize());
        Fixture::answer(f.repository.initializeCalls, true);

        f.repository.invalidated.add({});
        f.repository.invalidated.add({}); // several clients find out together: one wait
        test::pumpPending();
        EXPECT_EQ(f.cubit.state(), (AuthenticationState{S::authenticated, false})) << "the signed-in views stay";
        EXPECT_EQ(holds, 1);
        if (row.userSignsOutMeanwhile) {
            f.start(f.cubit.logout());
            Fixture::answer(f.repository.logoutCalls, true);
        }
        release->complete(true);
        test::pumpPending(10);
        EXPECT_EQ(f.cubit.state(), row.after);
        EXPECT_EQ(f.observer.reports.size(), row.reports) << f.observer.reports.join(u'\n').toStdString();
    }
}

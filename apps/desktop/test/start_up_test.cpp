/*
 * Checks the way from the start of an instance to its first view: the order of the steps, the
 * choice between main app and indicator, what a failing step leaves behind, signing in, and the
 * traces a start sends. The step tests give RecordingSteps to runMainApp and compare its log; the
 * instance tests build a Started, which calls runInstance with a fake tray, and pump the event
 * loop until it has finished. The sign-in and trace tests run devcloud in this process on a free
 * port, so the server has to listen before its port goes into any configuration.
 */
#include "apps/desktop/entry_point.h"
#include "apps/desktop/main_app_services.h"
#include "apps/desktop/services/firebase_service.h"
#include "apps/desktop/services/frame_services.h"
#include "apps/desktop/services/sentry_service.h"
#include "apps/desktop/test/app_test_support.h"
#include "deployments/deployment.h"
#include "packages/cloud_client/cloud_client.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/services/analytics/analytics_client.h"
#include "packages/common/utils/environment_file.h"
#include "runtime/core/json.h"
#include "runtime/core/later_turn.h"

#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/sign_in_stand_in.h"
#include "tools/devcloud/telemetry_collectors.h"

#include <gtest/gtest.h>

#include <qcoro/qcoronetworkreply.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrlQuery>

using namespace qv;
using namespace qv::apptest;

namespace {

// Steps that write their names into a log; one may fail, one may wait for the test.
class RecordingSteps final : public MainAppSteps {
public:
    // A step writes its name when it begins; an awaited one adds its name with "done" when it
    // ends. A name without "done" therefore marks an awaited step that failed or is still held.
    QStringList log;
    // Compared with the whole step name, as the log shows it. Left unset, no step fails.
    QString failAt;
    // Has an effect on the awaited steps alone, since step() does not look at it.
    QString holdAt;
    // Read again on each turn by the held step, so setting it takes effect at the next turn of the
    // event loop.
    bool released = false;

    void startClientVersionLookup() override { step("client version"); }
    void installStateHolderObserver() override { step("observer"); }
    void setDefaultPushToTalkCombo() override { step("push-to-talk default"); }
    QCoro::Task<void> loadEnvironment() override { return awaited("environment"); }
    QCoro::Task<void> useDeviceLocale() override { return awaited("locale"); }
    QCoro::Task<void> setUpWindow() override { return awaited("window"); }
    QCoro::Task<void> initializeBackground() override { return awaited("tray"); }
    QCoro::Task<void> initializeCloudClient() override { return awaited("cloud client"); }
    QCoro::Task<void> initializeAnalytics() override { return awaited("analytics"); }
    void attachRootView() override { step("root view"); }

private:
    void step(const char *name)
    {
        // Logged before the throw, so that the failing step still shows up as started.
        log << QString::fromLatin1(name);
        if (failAt == QLatin1StringView(name)) {
            throw Error(std::string(name) + " failed.");
        }
    }
    QCoro::Task<void> awaited(const char *name)
    {
        // Runs before the first suspension, so a failing step does not reach its wait. The throw
        // happens inside the coroutine: it is kept in the task and comes out where the task is
        // awaited. The name stays valid across the suspensions because the callers pass string
        // literals.
        step(name);
        // Every awaited step really suspends; the held one until the test lets it go.
        co_await laterTurn();
        // Gives the turn back on each round instead of blocking; the test runs on the same event
        // loop and could not set released otherwise.
        while (holdAt == QLatin1StringView(name) && !released) {
            co_await laterTurn();
        }
        log << QStringLiteral("%1 done").arg(QLatin1StringView(name));
    }
};

} // namespace

TEST(StartUp, StepsRunInTheirOrderAndAFailingStepEndsStartUp)
{
    const QStringList order{"client version", "observer", "push-to-talk default", "environment", "locale", "window",
                            "tray", "cloud client", "analytics", "root view"};
    // Eleven runs: one in which nothing fails, then one for each of the ten steps.
    for (const QString &failing : QStringList{QString()} + order) {
        SCOPED_TRACE(failing.isEmpty() ? "nothing fails" : failing.toStdString());
        auto steps = std::make_shared<RecordingSteps>();
        steps->failAt = failing;
        // Kept until after the catch, so that the log is compared in the same way for a failed and
        // a completed run.
        std::exception_ptr failure;
        try {
            test::runTask(runMainApp(steps));
        } catch (...) {
            failure = std::current_exception();
        }
        // Builds the log up to and including the failing step, whose "done" is left out. With
        // "locale" failing that is client version, observer, push-to-talk default, environment,
        // environment done, locale.
        QStringList expected;
        for (const QString &step : order) {
            expected << step;
            if (step == failing) {
                break;
            }
            // These four are plain calls that go through step() alone, so they have no "done"
            // line.
            if (step != "client version" && step != "observer" && step != "push-to-talk default" && step != "root view") {
                expected << step + " done";
            }
        }
        EXPECT_EQ(steps->log, expected);
        EXPECT_EQ(failure != nullptr, !failing.isEmpty());
        if (failure) {
            EXPECT_EQ(describeError(failure), failing + " failed.");
        }
    }
}

TEST(StartUp, TheNextStepWaitsUntilTheAwaitedOneIsDone)
{
    auto steps = std::make_shared<RecordingSteps>();
    steps->holdAt = QStringLiteral("window");
    bool finished = false;
    // The steps and the flag are parameters and not captures: the closure is a temporary that is
    // gone after this statement, while the coroutine is still suspended. Parameters live in the
    // coroutine's own frame. The flag is a reference, so finished has to outlive the run.
    auto run = [](std::shared_ptr<RecordingSteps> s, bool &done) -> QCoro::Task<void> {
        co_await runMainApp(s);
        done = true;
    }(steps, finished);
    // Gives the tray step the chance to start too early. The log must still end with the bare
    // "window", which also shows that the environment and the locale have gone through.
    test::pumpPending(20);
    EXPECT_EQ(steps->log.last(), QStringLiteral("window"));
    EXPECT_FALSE(steps->log.contains(QStringLiteral("tray")));
    steps->released = true;
    ASSERT_TRUE(test::pumpUntil([&] { return finished; }));
    EXPECT_EQ(steps->log.last(), QStringLiteral("root view"));
}

namespace {

// Starts an instance in its constructor and keeps what the tests look at afterwards. The tray
// override captures this, so an object has to stay where it was built. The order of the members
// matters: the message log exists before the instance and outlives it, and the runner goes first
// at the end.
struct Started {
    explicit Started(const QString &argument, MainAppOverrides overrides = {}) : test(argument)
    {
        // Ownership of the fake goes to the app; the test keeps a plain pointer, which is good for
        // as long as the app holds its tray.
        overrides.tray = [this] {
            auto fake = std::make_unique<FakeTray>();
            tray = fake.get();
            return std::unique_ptr<TrayFacility>(std::move(fake));
        };
        // A test that gives no exitProcess of its own gets one that does nothing, so that a
        // request to quit does not end the test program.
        if (!overrides.exitProcess) {
            overrides.exitProcess = [](int) {};
        }
        // The task begins to run right here, up to its first suspension. It is started last
        // because the overrides and the members they write to must be in place by then.
        runner = std::make_unique<QCoro::Task<void>>(runInstance(test.instance, std::move(overrides)));
    }
    // Says that the start has ended, not that it succeeded: a start stopped by a missing
    // environment file is finished too.
    bool finished() const { return runner->isReady(); }

    MessageLog messages;
    TestInstance test;
    // Stays null until the app asks for a tray, which the tests use as the sign that start-up got
    // that far.
    FakeTray *tray = nullptr;
    std::unique_ptr<QCoro::Task<void>> runner;
};

} // namespace

// "dictation-indicator" exactly starts the indicator; any other argument the main app.
TEST(StartUp, TheWindowArgumentChoosesTheInstance)
{
    struct Row {
        QString argument;
        bool indicator;
    };
    // The near misses differ in case, in a trailing space and in a suffix, so a comparison that
    // ignored case, trimmed the argument or looked at its beginning would start the indicator for
    // one of them.
    const Row rows[] = {
        {QString(), false},
        {QStringLiteral("dictation-indicator"), true},
        {QStringLiteral("Dictation-Indicator"), false},
        {QStringLiteral("dictation-indicator "), false},
        {QStringLiteral("dictation-indicator-2"), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.argument.isNull() ? "no argument" : row.argument.toStdString());
        Started started(row.argument);
        ASSERT_TRUE(test::pumpUntil([&] { return started.finished(); }));
        UiInstance &instance = *started.test.instance;
        AppContext &context = started.test.context();
        ASSERT_NE(instance.rootView(), nullptr);
        // Both screens are looked up, so a start that showed the two together would fail as well
        // as one that showed the wrong one.
        const bool mainScreen = instance.rootView()->findChild<QWidget *>(QStringLiteral("DesktopApp")) != nullptr;
        const bool indicatorScreen =
            instance.rootView()->findChild<QWidget *>(QStringLiteral("DictationIndicatorApp")) != nullptr;
        EXPECT_EQ(mainScreen, !row.indicator);
        EXPECT_EQ(indicatorScreen, row.indicator);
        // None of the main set-up happens in the indicator.
        EXPECT_EQ(context.mainApp() != nullptr, !row.indicator);
        EXPECT_EQ(started.tray != nullptr, !row.indicator);
        EXPECT_EQ(context.frame().environment().isLoaded(), !row.indicator);
        EXPECT_EQ(context.frame().cloudClient().isConfigured(), !row.indicator);
        // The comparison itself is the value checked: the indicator's window must not have taken
        // over the main window's minimum size.
        EXPECT_EQ(started.test.host()->window()->minimumSize() == QSize(1000, 700), !row.indicator);
        if (!row.indicator) {
            // Control and Super on Linux: keyboards there rarely hand fn to the system.
            const KeyCombo controlSuper({LogicalKey::control(), LogicalKey::meta()});
            // The default and the combination in use are checked separately: with nothing chosen
            // by the user, the second has to fall back to the first.
            EXPECT_EQ(context.mainApp()->pushToTalk->defaultCombo(), controlSuper);
            EXPECT_EQ(context.mainApp()->pushToTalk->combo().value(), controlSuper);
            EXPECT_EQ(started.test.host()->window()->size(), QSize(1000, 700));
            EXPECT_TRUE(started.tray->calls.contains(QStringLiteral("tooltip quorvane.")));
            // The finished start has attached the root view, but the gate may still be on its way
            // to the login view, so this waits for it.
            ASSERT_TRUE(test::pumpUntil([&] {
                auto *gate = instance.rootView()->findChild<AuthenticationGate *>();
                return gate && gate->shown() == AuthenticationGate::Shown::login;
            }));
        }
    }
}

TEST(StartUp, AMissingEnvironmentFileEndsStartUpBeforeAnyViewAndIsReported)
{
    MainAppOverrides overrides;
    overrides.environmentPath = QStringLiteral("/nonexistent/quorvane/env_prd.txt");
    Started started(QString(), std::move(overrides));
    ASSERT_TRUE(test::pumpUntil([&] { return started.finished(); }));
    test::pumpPending();
    EXPECT_EQ(started.test.instance->rootView(), nullptr);
    // The message names the file by its asset path, although the override points to another
    // folder.
    EXPECT_TRUE(started.messages.contains(QStringLiteral("[UncaughtError] The environment file assets/env_prd.txt was not found.")))
        << started.messages.lines().join(u'\n').toStdString();
    // Steps 6 to 11 never ran.
    EXPECT_EQ(started.tray, nullptr);
    // The main app's services object is there already, but its window manager belongs to the
    // window step, which comes after the environment.
    EXPECT_EQ(started.test.context().mainApp()->windowManager, nullptr);
    EXPECT_FALSE(started.test.context().frame().cloudClient().isConfigured());
}

TEST(StartUp, AnAnalyticsFailureIsReportedAndTheSignInGateStillShows)
{
    MainAppOverrides overrides;
    // Analytics with options it cannot use, as a broken deployment would give it.
    std::shared_ptr<FirebaseService> firebase;
    std::unique_ptr<Started> started;
    // Captures started by reference and reads it when called. It is still null while the
    // constructor of Started runs, so this may be called only after the assignment below.
    overrides.analytics = [&]() -> QCoro::Task<void> {
        AppContext &c = started->test.context();
        // Stored outside the lambda because the returned task goes on working in the service after
        // the lambda has returned.
        firebase = std::make_shared<FirebaseService>(std::make_shared<AnalyticsClient>(c.clock(), QString()),
                                                     QByteArray("{}"), c.uncaughtErrors(), c.errorsRef());
        return firebase->initialize();
    };
    started = std::make_unique<Started>(QString(), std::move(overrides));
    ASSERT_TRUE(test::pumpUntil([&] { return started->finished(); }));
    ASSERT_EQ(started->test.reporter->origins.count(QStringLiteral("FirebaseService")), 1)
        << started->test.reporter->reports.join(u'\n').toStdString();
    // The root view is null until it is attached and the gate is not in it from the beginning, so
    // both are looked up anew on each pass.
    ASSERT_TRUE(test::pumpUntil([&] {
        auto *gate = started->test.instance->rootView() ? started->test.instance->rootView()->findChild<AuthenticationGate *>()
                                                        : nullptr;
        return gate && gate->shown() == AuthenticationGate::Shown::login;
    }));
}

namespace {

struct BrowserReply {
    // Stays 0 when no HTTP answer came, since the missing attribute converts to 0.
    int status = 0;
    QByteArray location;
    QByteArray body;
};

// The user's browser: one request, no redirect followed by itself.
QCoro::Task<BrowserReply> browse(QByteArray method, QUrl url, QByteArray form = {})
{
    QNetworkAccessManager network;
    // Qt would otherwise follow the 302 by itself, and the test could not look at its status and
    // Location.
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(url);
    if (!form.isEmpty()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    }
    // The reply is declared after the manager and so is destroyed before it, which would otherwise
    // delete the reply as its child.
    std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, form));
    co_await reply.get();
    BrowserReply result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->rawHeader("Location"),
                        reply->readAll()};
    co_return result;
}

} // namespace

// The login button opens devcloud's login page; the user signs in there and the browser
// comes back to the app, which then shows the signed-in chain. With no environment
// path the app reads the deployment's own environment file.
void signInThroughDevcloudsLoginPage(devcloud::DevCloudServer &server, const QString &environmentPath)
{
    MainAppOverrides overrides;
    overrides.environmentPath = environmentPath;
    // Finishes at once, so that signing in does not depend on analytics.
    overrides.analytics = []() -> QCoro::Task<void> { co_return; };
    QList<QUrl> opened;
    // Keeps the address for the test's own browser; true tells the app that a browser was opened.
    overrides.openUrl = [&opened](const QUrl &url) {
        opened.append(url);
        return true;
    };
    // A bare widget takes the place of the real signed-in screen. Finding it by name is enough to
    // show that the gate built the chain.
    overrides.signedInChain = [](AppContext &) {
        SignedInChain chain;
        chain.mainScaffold = [](QWidget *parent) -> QWidget * {
            auto *scaffold = new QWidget(parent);
            scaffold->setObjectName(QStringLiteral("SignedInScaffold"));
            return scaffold;
        };
        return chain;
    };
    Started started(QString(), std::move(overrides));
    AuthenticationGate *gate = nullptr;
    ASSERT_TRUE(test::pumpUntil([&] {
        gate = started.test.instance->rootView() ? started.test.instance->rootView()->findChild<AuthenticationGate *>() : nullptr;
        return gate && gate->shown() == AuthenticationGate::Shown::login;
    }));
    auto *login = gate->findChild<QPushButton *>(QStringLiteral("LoginButton"));
    ASSERT_NE(login, nullptr);
    login->click();
    ASSERT_TRUE(test::pumpUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.first().port(), server.baseUrl().port()) << "the login page is not devcloud's";

    // The browser step: the page, the form with the dev account, the way back.
    const BrowserReply page = test::runTask(browse("GET", opened.first()));
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("id=\"login\""));
    // Begins with the parameters of the address the app opened, so that its sign-in request goes
    // back to the server together with the name and password.
    QUrlQuery form(opened.first());
    // The %40 is the percent-encoded at sign, as the query takes it and as a form sends it.
    form.addQueryItem(QStringLiteral("username"), QStringLiteral("dev%40quorvane.local"));
    form.addQueryItem(QStringLiteral("password"), QStringLiteral("app-test-password"));
    const BrowserReply submitted =
        test::runTask(browse("POST", server.url(QStringLiteral("/authorize")), form.query(QUrl::FullyEncoded).toLatin1()));
    ASSERT_EQ(submitted.status, 302);
    EXPECT_TRUE(submitted.location.startsWith("http://127.0.0.1:"));
    // This request brings the result of the sign-in back to the app; without it the gate would
    // stay on the login view.
    EXPECT_EQ(test::runTask(browse("GET", QUrl(QString::fromLatin1(submitted.location)))).status, 200);

    ASSERT_TRUE(test::pumpUntil([&] { return gate->shown() == AuthenticationGate::Shown::signedIn; }));
    EXPECT_NE(gate->findChild<QWidget *>(QStringLiteral("SignedInScaffold")), nullptr);
    EXPECT_EQ(test::runTask(started.test.context().mainApp()->identity->getCurrentUserId()),
              QString::fromLatin1(devcloud::IdentityStandIn::kDevSubject));
}
TEST(StartUp, TheLoginViewSignsInThroughDevcloudsLoginPage)
{
    devcloud::DevCloudServer server;
    devcloud::IdentityStandIn identity(server, QStringLiteral("app-test-password"));
    // Port 0 lets the system choose a free port, so the address written to the environment file is
    // known only from here on.
    ASSERT_TRUE(server.listen(0));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("env_prd.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("AUTH0_DOMAIN=%1\nAUTH0_NATIVE_CLIENT_ID=%2\nAUTH0_CONNECTION_NAME=Username-Password-Authentication\n")
                   .arg(identity.domain(), QLatin1StringView(devcloud::IdentityStandIn::kClientId))
                   .toUtf8());
    // Flushes the text to disk before the app opens the file by its path.
    file.close();
    signInThroughDevcloudsLoginPage(server, path);
}

// The local deployment names devcloud's default port; a run that starts devcloud on
// another one says so in DEVCLOUD_PORT, and every value of the deployment follows.
TEST(StartUp, TheLocalDeploymentFindsDevcloudOnThePortOfTheRun)
{
    // A function and not a list, because the values have to be read again under each setting of
    // DEVCLOUD_PORT.
    const auto values = [] {
        return QStringList{deployment::environmentAssetText(),
                           deployment::cloudConfigurationDocument(),
                           deployment::crashReportingDsn(),
                           QString::fromUtf8(deployment::analyticsSettingsDocument()),
                           deployment::websiteAddress(),
                           deployment::identityPoolEndpoint(),
                           QString::fromUtf8(deployment::updateProfileDocument())};
    };
    {
        ScopedEnvironment unset("DEVCLOUD_PORT", "");
        for (const QString &value : values()) {
            EXPECT_TRUE(value.contains(QStringLiteral("127.0.0.1:47800"))) << value.toStdString();
        }
    }
    {
        ScopedEnvironment port("DEVCLOUD_PORT", "47871");
        for (const QString &value : values()) {
            EXPECT_TRUE(value.contains(QStringLiteral("127.0.0.1:47871"))) << value.toStdString();
            // One value may hold several addresses. The check above is content with one that
            // moved; this one catches an address left on the default port.
            EXPECT_FALSE(value.contains(QStringLiteral(":47800"))) << value.toStdString();
        }
    }
    // A word, the numbers just outside both ends of the range, a negative number, a leading space,
    // and a number whose last character is the letter l.
    for (const char *bad : {"http", "0", "65536", "-1", " 47871", "4787l"}) {
        ScopedEnvironment port("DEVCLOUD_PORT", bad);
        try {
            deployment::cloudConfigurationDocument();
            // Reached when nothing was thrown. It records the failure and lets the loop go on to
            // the remaining values.
            ADD_FAILURE() << bad << " was taken";
        } catch (const deployment::DeploymentError &error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith("DEVCLOUD_PORT must be a port number from 1 to 65535"))
                << error.what();
        }
    }

    // Signing in, as the app does it from the deployment's own environment file.
    devcloud::DevCloudServer server;
    devcloud::IdentityStandIn identity(server, QStringLiteral("app-test-password"));
    ASSERT_TRUE(server.listen(0));
    // On the default port the sign-in below would work even if DEVCLOUD_PORT were ignored.
    ASSERT_NE(server.baseUrl().port(), 47800);
    // Has to stay in force during the whole sign-in, as the app reads the deployment's values
    // while it starts.
    ScopedEnvironment port("DEVCLOUD_PORT", QByteArray::number(server.baseUrl().port()));
    signInThroughDevcloudsLoginPage(server, QString());
}

namespace {

// A start of the main instance or of the indicator instance, as the entry runs it.
void simulateStart(const std::shared_ptr<SentryService> &sentry, bool mainInstance, const SentryRuntimeConfig &config,
                   QString failAt = {})
{
    if (mainInstance) {
        auto steps = std::make_shared<RecordingSteps>();
        steps->failAt = std::move(failAt);
        // A plain pointer will do: the caller's shared pointer keeps the service alive until
        // runTask returns. The transaction is asked for inside the function, when initialize runs
        // it, not beforehand.
        SentryService *service = sentry.get();
        // The error a step was told to throw ends here, as these tests look at the trace it
        // leaves. Exceptions of other types still reach the test.
        try {
            test::runTask(sentry->initialize([steps, service] { return runMainApp(steps, service->startupTransaction()); },
                                             config));
        } catch (const Error &) {
        }
    } else {
        test::runTask(sentry->initializeWindow([]() -> QCoro::Task<void> { co_return; }, config));
    }
}

// Gives a null value for an envelope that has no transaction item.
Json transactionOf(const devcloud::CrashCollector::Envelope &envelope)
{
    const auto *item = envelope.item(QStringLiteral("transaction"));
    return item ? *item->json : Json();
}

// Keeps the order of the spans, so comparing the list checks their sequence too.
QStringList spanDescriptions(const Json &transaction)
{
    QStringList descriptions;
    for (const Json &span : transaction["spans"]) {
        descriptions << QString::fromStdString(span["description"].get<std::string>());
    }
    return descriptions;
}

// Eight spans for the ten steps: the seven from the environment on have one each, and the three
// plain calls before them share "frame set-up".
const QStringList kMainStartSpans{"frame set-up", "environment file", "device locale", "main window",
                                  "tray and close-to-tray", "cloud client", "analytics", "root view"};

} // namespace

// Every start draws once from the session's sampler; the traces that reach the service
// are those of the sampled starts, each with the steps of its instance's start-up.
TEST(StartUp, SampledStartsSendTheirStartWithItsSteps)
{
    devcloud::DevCloudServer server;
    devcloud::TelemetryCollectors telemetry(server);
    ASSERT_TRUE(server.listen(0));
    const SentryRuntimeConfig config{
        QStringLiteral("http://5f2b8c1e9a4d47e3b6c0d8f1a2e3b4c5@127.0.0.1:%1/1").arg(server.port())};
    SystemClock clock;
    crash::UncaughtErrorHooks hooks;

    constexpr int kStarts = 1000;
    constexpr std::uint64_t kSeed = 20261218;
    // Shared by the services of the whole loop, so that the starts draw from one sequence. The
    // second sampler has the same rate and seed and repeats that sequence, which tells the test
    // beforehand which starts are sampled.
    const auto sampler = std::make_shared<crash::TraceSampler>(SentryService::kTracesSampleRate, kSeed);
    crash::TraceSampler sameDraws(SentryService::kTracesSampleRate, kSeed);
    int expectedMain = 0;
    int expectedIndicator = 0;
    // Even numbers start the main app, odd ones the indicator. The test draws once per start, in
    // the same order as the services; a start that drew twice or not at all would shift the two
    // sequences against each other.
    for (int start = 0; start < kStarts; ++start) {
        const bool mainInstance = start % 2 == 0;
        if (sameDraws.sample()) {
            ++(mainInstance ? expectedMain : expectedIndicator);
        }
        simulateStart(std::make_shared<SentryService>(clock, hooks, QString(), QStringLiteral("quorvane@1.0.0"),
                                                      SentryService::TransportFactory{}, sampler),
                      mainInstance, config);
    }
    // Five in a hundred: 50 of 1000 expected, 30 to 70 within three standard deviations.
    EXPECT_GE(expectedMain + expectedIndicator, 30);
    // The standard deviation is the square root of 1000 x 0.05 x 0.95, about 6.9, so three of them
    // are about 20.7.
    EXPECT_LE(expectedMain + expectedIndicator, 70);
    ASSERT_TRUE(test::pumpUntil([&] { return telemetry.crashes.received().size() >= expectedMain + expectedIndicator; }));
    // The wait above ends as soon as enough envelopes are there. Pumping on lets a surplus one
    // arrive before the exact count is checked.
    test::pumpPending(20);
    ASSERT_EQ(telemetry.crashes.received().size(), expectedMain + expectedIndicator);
    EXPECT_TRUE(telemetry.crashes.envelopes().isEmpty()) << "no error, no event";

    int mainStarts = 0;
    int indicatorStarts = 0;
    for (const auto &envelope : telemetry.crashes.received()) {
        ASSERT_EQ(envelope.items.size(), 1);
        const Json transaction = transactionOf(envelope);
        const Json &trace = transaction["contexts"]["trace"];
        EXPECT_EQ(trace["op"], "app.start");
        EXPECT_EQ(trace["status"], "ok");
        // The envelope's header carries the rate as text, hence the quotes.
        EXPECT_EQ((*envelope.header)["trace"]["sample_rate"], "0.05");
        for (const Json &span : transaction["spans"]) {
            // The steps are direct children of the start itself and not nested in one another.
            EXPECT_EQ(span["parent_span_id"], trace["span_id"]);
            EXPECT_EQ(span["status"], "ok");
            EXPECT_GE(span["start_timestamp"].get<double>(), transaction["start_timestamp"].get<double>());
            EXPECT_LE(span["timestamp"].get<double>(), transaction["timestamp"].get<double>());
        }
        EXPECT_FALSE(transaction.contains("user"));
        EXPECT_FALSE(transaction.contains("tags"));
        if (transaction["transaction"] == "main window start") {
            ++mainStarts;
            EXPECT_EQ(spanDescriptions(transaction), kMainStartSpans);
        } else {
            ++indicatorStarts;
            EXPECT_EQ(transaction["transaction"], "indicator window start");
            EXPECT_EQ(spanDescriptions(transaction), QStringList{"indicator window"});
        }
    }
    EXPECT_EQ(mainStarts, expectedMain);
    EXPECT_EQ(indicatorStarts, expectedIndicator);
}

TEST(StartUp, AFailedStartIsTracedUpToTheFailingStep)
{
    devcloud::DevCloudServer server;
    devcloud::TelemetryCollectors telemetry(server);
    ASSERT_TRUE(server.listen(0));
    const SentryRuntimeConfig config{
        QStringLiteral("http://5f2b8c1e9a4d47e3b6c0d8f1a2e3b4c5@127.0.0.1:%1/1").arg(server.port())};
    SystemClock clock;
    crash::UncaughtErrorHooks hooks;
    // A rate of 1.0 samples the single start, whatever the seed draws.
    simulateStart(std::make_shared<SentryService>(clock, hooks, QString(), QStringLiteral("quorvane@1.0.0"),
                                                  SentryService::TransportFactory{},
                                                  std::make_shared<crash::TraceSampler>(1.0, 1)),
                  true, config, QStringLiteral("window"));
    ASSERT_TRUE(test::pumpUntil([&] { return !telemetry.crashes.received().isEmpty(); }));
    const Json transaction = transactionOf(telemetry.crashes.received()[0]);
    EXPECT_EQ(transaction["contexts"]["trace"]["status"], "internal_error");
    // The first four spans end with "main window", the step that fails; the tray and what follows
    // have none.
    EXPECT_EQ(spanDescriptions(transaction), kMainStartSpans.mid(0, 4));
    // Index 3 is the failing "main window" and index 2 the "device locale" before it, which keeps
    // its own good status.
    EXPECT_EQ(transaction["spans"][3]["status"], "internal_error");
    EXPECT_EQ(transaction["spans"][2]["status"], "ok");
}

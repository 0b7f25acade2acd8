/*
 * Builds the app under test from fakes in two layers: TestInstance starts a UI instance and gives
 * it a context with a fake clock and a recording reporter, and TestApp puts permissions, the
 * capture plugin, services and the widget tree on top. MessageLog stands apart from both: it
 * replaces Qt's process-wide message handler while it lives and keeps its state in file-level
 * pointers, so only one may exist at a time.
 */
#include "apps/desktop/test/app_test_support.h"

#include "apps/desktop/main_app_services.h"
#include "packages/capturio_macos/capturio_macos_plugin.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/widgets/url_launcher.h"
#include "packages/localization/locale_settings.h"

#include <QVBoxLayout>

namespace qv::apptest {

namespace {
// Qt takes a plain function as its message handler, with no room for an object, so record()
// reaches its list and the handler before it through these.
QStringList *g_lines = nullptr;
QtMessageHandler g_previous = nullptr;

void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_lines) {
        *g_lines << message;
    }
    if (g_previous) {
        g_previous(type, context, message);
    }
}
} // namespace

MessageLog::MessageLog()
{
    // The list exists before the handler is installed, so the first message already has a place to
    // go.
    g_lines = new QStringList;
    g_previous = qInstallMessageHandler(&record);
}

MessageLog::~MessageLog()
{
    // The earlier handler comes back before the list is deleted, so new messages no longer reach
    // record() by then.
    qInstallMessageHandler(g_previous);
    delete g_lines;
    g_lines = nullptr;
}

QStringList MessageLog::lines() const
{
    return g_lines ? *g_lines : QStringList();
}

bool MessageLog::contains(const QString &text) const
{
    for (const QString &line : lines()) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

TestInstance::TestInstance(const QString &argument)
{
    // Crash reports and analytics ids of these runs go to the test locations.
    QStandardPaths::setTestModeEnabled(true);
    // Null, not empty, picks the main instance: QString() gives it, while QString("") goes on to
    // create a window with an empty argument.
    if (argument.isNull()) {
        mainHost = std::make_unique<QWidget>();
        instance = &runtime.startMainInstance(mainHost.get());
    } else {
        instance = runtime.instance(test::runTask(runtime.createWindow(argument)));
    }
    AppContext::Services services;
    services.errors = reporter;
    auto fake = std::make_unique<FakeClock>();
    // The context takes ownership of the clock below; this plain pointer lets tests advance it and
    // is good only while the context lives.
    clock = fake.get();
    services.clock = std::move(fake);
    services.preferredLocales = [] { return QStringList{QStringLiteral("en-GB")}; };
    instance->setState(std::make_unique<AppContext>(*instance, std::move(services)));
}

TestInstance::~TestInstance()
{
    // Runs queued work while the instance and the reporter still exist, before the members are
    // destroyed.
    test::pumpPending();
}

SignedInChain chainWithoutSettingsGate(AppContext &context)
{
    SignedInChain chain = defaultSignedInChain(context);
    chain.settingsGate = passThrough();
    chain.onboardingGate = passThrough();
    return chain;
}

TestApp::TestApp(std::function<SignedInChain(AppContext &)> chain)
{
    AppContext &c = test.context();
    // The device locales are faked as en-GB above; choosing the locale before any view is built
    // gives the views English texts from the start.
    test::runTask(c.localeSettings().useDeviceLocale());
    permissionChecks.accessibilityTrusted = true;
    permissionChecks.listenAccess = platform::ListenEventAccess::Granted;
    permissionsHost = std::make_unique<PermissionsChannelAdapter>(test.instance->hostMessenger(), permissionChecks);
    test.instance->plugins().add(std::make_unique<capturio_macos::CapturioMacOsPlugin>(audio));
    auto services = std::make_unique<MainAppServices>();
    services->pushToTalk = std::make_unique<PushToTalkShortcutService>(std::weak_ptr<AnalyticsService>(), KeyCombo::fn());
    c.setMainApp(std::move(services));

    DesktopAppParts parts;
    std::shared_ptr<FakeIdentity> repository = identity;
    parts.identity = [repository] { return repository; };
    parts.crashReportUser = std::make_shared<NoCrashUser>();
    parts.urls = std::make_shared<UrlLauncher>(
        QUrl(QStringLiteral("https://www.example.org/")),
        [this](const QUrl &url) {
            opened << url;
            return true;
        },
        nullptr);
    AppContext *context = &c;
    parts.signedInChain = [context, chain] { return chain ? chain(*context) : chainWithoutSettingsGate(*context); };
    provider = new TranslationProvider(c.localeSettings(), nullptr);
    provider->layout()->addWidget(new DesktopApp(c, std::move(parts), provider));
    test.instance->setRootView(provider);
    // Wide enough for the login view to show its photo, which a width of 640 hides.
    provider->window()->resize(1000, 700);
    provider->window()->show();
}

TestApp::~TestApp()
{
    test::pumpPending();
}

AuthenticationGate *TestApp::gate() const
{
    return find<AuthenticationGate>("AuthenticationGate");
}

} // namespace qv::apptest

#include "main.h"

#include "apps/desktop/app_context.h"
#include "apps/desktop/services/sentry_service.h"
#include "deployments/deployment.h"
#include "packages/crash_reporting/uncaught_error_hooks.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "runtime/async/spawn.h"

#include <QPointer>
#include <QWidget>

namespace qv {

namespace {

constexpr QLatin1StringView kIndicatorArgument("dictation-indicator");

// The instance's root view; the screens of later features grow below it.
QWidget *buildRootView(const QString &windowArgument)
{
    auto *root = new QWidget;
    root->setObjectName(windowArgument == kIndicatorArgument ? QStringLiteral("DictationIndicatorApp") : QStringLiteral("DesktopApp"));
    return root;
}

QCoro::Task<void> showRootView(QPointer<UiInstance> instance)
{
    // Each instance follows the operating system's languages on its own.
    co_await AppContext::of(*instance).localeSettings().useDeviceLocale();
    // The window may have closed meanwhile (runtime/core/lifetimes.h).
    if (!instance) {
        co_return;
    }
    LocaleSettings &locales = AppContext::of(*instance).localeSettings();
    QWidget *root = buildRootView(instance->windowArgument());
    instance->setRootView(new TranslationProvider(locales, root));
}

// Crash reporting starts first; everything else of the instance runs inside it.
QCoro::Task<void> startInstance(QPointer<UiInstance> instance)
{
    std::exception_ptr failure;
    try {
        SentryService &sentry = AppContext::of(*instance).sentry();
        const SentryRuntimeConfig config{deployment::crashReportingDsn()};
        SentryService::Runner runner = [instance] { return showRootView(instance); };
        if (instance->windowArgument() == kIndicatorArgument) {
            co_await sentry.initializeWindow(std::move(runner), config);
        } else {
            co_await sentry.initialize(std::move(runner), config);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure that ends start-up is nobody's to catch: it goes where uncaught failures go.
    if (failure && instance) {
        AppContext::of(*instance).uncaughtErrors().reportUncaught(failure, crash::StackTrace::current());
    }
}

} // namespace

} // namespace qv

void quorvane_app_main(qv::UiInstance *instance)
{
    if (!instance) {
        return;
    }
    auto context = std::make_unique<qv::AppContext>(*instance);
    std::weak_ptr<qv::ErrorReporter> errors = context->errorsRef();
    instance->setState(std::move(context));
    qv::spawn(qv::startInstance(instance), std::move(errors), QStringLiteral("AppMain"));
}

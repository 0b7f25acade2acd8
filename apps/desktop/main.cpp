#include "main.h"

#include "apps/desktop/app_context.h"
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

QCoro::Task<void> startInstance(QPointer<UiInstance> instance)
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

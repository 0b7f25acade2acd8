#include "app_context.h"

#include "apps/desktop/services/frame_services.h"
#include "apps/desktop/services/sentry_bloc_observer.h"
#include "apps/desktop/services/sentry_service.h"
#include "packages/common/features/appversion/app_environment.h"
#include "packages/crash_reporting/uncaught_error_hooks.h"
#include "packages/localization/locale_settings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QStandardPaths>

namespace qv {

namespace {

// The operating system's language list changed: the instance's catalogue follows it.
class LocaleChangeFilter : public QObject {
public:
    explicit LocaleChangeFilter(LocaleSettings &settings) : _settings(settings) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange) {
            _settings.devicePreferredLocalesChanged();
        }
        return false;
    }

private:
    LocaleSettings &_settings;
};

QString dataDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

} // namespace

void DeveloperLogReporter::captureHandledError(std::exception_ptr error, const QString &origin)
{
    qWarning().noquote() << QStringLiteral("[%1] %2").arg(origin, describeError(error));
}

void ReportingCubitObserver::onError(const QString &typeName, std::exception_ptr error)
{
    _errors.captureHandledError(error, typeName);
}

AppContext::AppContext(UiInstance &instance)
    : _instance(instance)
    , _clock(std::make_unique<SystemClock>())
    , _uncaughtErrors(std::make_unique<crash::UncaughtErrorHooks>())
    , _sentry(std::make_shared<SentryService>(*_clock, *_uncaughtErrors,
                                              QDir(dataDirectory()).filePath(QStringLiteral("crash-reports")),
                                              QStringLiteral("quorvane@") + clientVersionOf(builtPackageInfo())))
    , _errors(_sentry)
    , _cubitObserver(std::make_unique<SentryBlocObserver>(_sentry))
    , _localeSettings(std::make_unique<LocaleSettings>(*_errors, &LocaleSettings::systemPreferredLocales))
    , _frame(std::make_unique<FrameServices>(*_clock, *_uncaughtErrors, _errors, dataDirectory()))
    , _localeChangeFilter(std::make_unique<LocaleChangeFilter>(*_localeSettings))
{
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(_localeChangeFilter.get());
    }
}

AppContext::~AppContext() = default;

AppContext &AppContext::of(UiInstance &instance)
{
    auto *context = dynamic_cast<AppContext *>(instance.state());
    Q_ASSERT(context);
    return *context;
}

} // namespace qv

#include "app_context.h"

#include "apps/desktop/main_app_services.h"
#include "apps/desktop/services/background_app_service.h"
#include "apps/desktop/services/frame_services.h"
#include "apps/desktop/services/tray_facility.h"
#include "apps/desktop/services/window_manager.h"
#include "packages/common/features/authentication/bloc/authentication_repository.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "apps/desktop/services/sentry_bloc_observer.h"
#include "apps/desktop/services/sentry_service.h"
#include "packages/common/features/appversion/app_environment.h"
#include "packages/crash_reporting/uncaught_error_hooks.h"
#include "packages/localization/locale_settings.h"
#include "runtime/core/private_file.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QStandardPaths>

namespace qv {

MainAppServices::MainAppServices() = default;
MainAppServices::~MainAppServices() = default;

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
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Crash reports and the analytics id live here: the owner's alone, also when an
    // older version left the folder open to others.
    try {
        makePrivateDirectory(path);
    } catch (const PrivateFileError &error) {
        qWarning("The data folder cannot be made private: %s", error.what());
    }
    return path;
}

} // namespace

void DeveloperLogReporter::captureHandledError(std::exception_ptr error, const QString &origin)
{
    qWarning().noquote() << QStringLiteral("[%1] %2").arg(origin, describeError(error));
}

void ReportingCubitObserver::onError(const QString &typeName, std::exception_ptr error)
{
    reportHandledError(_errors, error, typeName);
}

MissingAppContextError::MissingAppContextError()
    : Error("The UI instance has no app context yet: the app's entry creates it before anything reads it.")
{
}

AppContext::AppContext(UiInstance &instance)
    : AppContext(instance, Services{})
{
}

AppContext::AppContext(UiInstance &instance, Services services)
    : _instance(instance)
    , _clock(services.clock ? std::shared_ptr<Clock>(std::move(services.clock)) : std::make_shared<SystemClock>())
    , _uncaughtErrors(std::make_unique<crash::UncaughtErrorHooks>())
    , _sentry(std::make_shared<SentryService>(*_clock, *_uncaughtErrors,
                                              QDir(dataDirectory()).filePath(QStringLiteral("crash-reports")),
                                              QStringLiteral("quorvane@") + clientVersionOf(runningPackageInfo())))
    // A test may put its own reporter in crash reporting's place.
    , _errors(services.errors ? std::move(services.errors) : std::shared_ptr<ErrorReporter>(_sentry))
    , _cubitObserver(_errors != _sentry ? std::unique_ptr<CubitObserver>(std::make_unique<ReportingCubitObserver>(_errors))
                                     : std::unique_ptr<CubitObserver>(std::make_unique<SentryBlocObserver>(_sentry)))
    , _localeSettings(std::make_unique<LocaleSettings>(
          *_errors, services.preferredLocales ? std::move(services.preferredLocales) : &LocaleSettings::systemPreferredLocales))
    , _frame(std::make_unique<FrameServices>(*_clock, *_uncaughtErrors, _errors, dataDirectory()))
    , _localeChangeFilter(std::make_unique<LocaleChangeFilter>(*_localeSettings))
{
    _clock->setErrorReporter(_errors);
    instance.setErrorReporter(_errors);
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(_localeChangeFilter.get());
    }
}

AppContext::~AppContext() = default;

void AppContext::setMainApp(std::unique_ptr<MainAppServices> services)
{
    _mainApp = std::move(services);
}

AppContext &AppContext::of(UiInstance &instance)
{
    auto *context = dynamic_cast<AppContext *>(instance.state());
    if (!context) {
        throw MissingAppContextError();
    }
    return *context;
}

} // namespace qv

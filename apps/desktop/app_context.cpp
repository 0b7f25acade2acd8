#include "app_context.h"

#include "packages/localization/locale_settings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>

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
    , _errors(services.errors ? std::move(services.errors) : std::make_shared<DeveloperLogReporter>())
    , _clock(services.clock ? std::move(services.clock) : std::make_unique<SystemClock>())
    , _cubitObserver(std::make_unique<ReportingCubitObserver>(_errors))
    , _localeSettings(std::make_unique<LocaleSettings>(
          *_errors, services.preferredLocales ? std::move(services.preferredLocales) : &LocaleSettings::systemPreferredLocales))
    , _localeChangeFilter(std::make_unique<LocaleChangeFilter>(*_localeSettings))
{
    _clock->setErrorReporter(_errors);
    instance.setErrorReporter(_errors);
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(_localeChangeFilter.get());
    }
}

AppContext::~AppContext() = default;

AppContext &AppContext::of(UiInstance &instance)
{
    auto *context = dynamic_cast<AppContext *>(instance.state());
    if (!context) {
        throw MissingAppContextError();
    }
    return *context;
}

} // namespace qv

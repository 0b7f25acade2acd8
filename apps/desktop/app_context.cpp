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
    _errors.captureHandledError(error, typeName);
}

AppContext::AppContext(UiInstance &instance)
    : _instance(instance)
    , _errors(std::make_shared<DeveloperLogReporter>())
    , _clock(std::make_unique<SystemClock>())
    , _cubitObserver(std::make_unique<ReportingCubitObserver>(*_errors))
    , _localeSettings(std::make_unique<LocaleSettings>(*_errors, &LocaleSettings::systemPreferredLocales))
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

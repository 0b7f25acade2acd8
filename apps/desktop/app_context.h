#pragma once

#include "runtime/async/clock.h"
#include "runtime/async/cubit.h"
#include "runtime/core/error.h"
#include "runtime/core/error_reporter.h"
#include "runtime/instance/ui_instance.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace qv {

class FrameServices;
class LocaleSettings;
struct MainAppServices;
class SentryService;
namespace crash {
class UncaughtErrorHooks;
}

// Writes caught failures to the developer log under their origin: a reporter for
// places where no crash reporting runs.
class DeveloperLogReporter : public ErrorReporter {
public:
    void captureHandledError(std::exception_ptr error, const QString &origin) override;
};

// Hands state-holder failures to the instance's reporter, tagged with the holder's type.
class ReportingCubitObserver : public CubitObserver {
public:
    explicit ReportingCubitObserver(std::weak_ptr<ErrorReporter> errors) : _errors(std::move(errors)) {}
    void onError(const QString &typeName, std::exception_ptr error) override;

private:
    std::weak_ptr<ErrorReporter> _errors;
};

// Something asked a UI instance for its app context before the app's entry made one.
class MissingAppContextError : public Error {
public:
    MissingAppContextError();
};

// Everything one UI instance holds once: the objects that would be process-wide
// singletons if each instance had its own process. Created by the entry, owned by
// the instance, injected into whatever needs it.
class AppContext : public InstanceState {
public:
    // What a context is built from; what is left empty gets the production object.
    // Tests pass fakes here.
    struct Services {
        std::shared_ptr<ErrorReporter> errors;            // else the developer log
        std::unique_ptr<Clock> clock;                     // else the system clock
        std::function<QStringList()> preferredLocales;    // else the operating system's list
    };

    explicit AppContext(UiInstance &instance);
    AppContext(UiInstance &instance, Services services);
    ~AppContext() override;

    UiInstance &instance() const { return _instance; }
    // The instance's crash reporting: every caught failure, every failure of an
    // unawaited task and every state-holder error ends up there.
    ErrorReporter &errors() const { return *_errors; }
    // For unawaited tasks and channels, which must not keep the reporter alive.
    std::weak_ptr<ErrorReporter> errorsRef() const { return _errors; }
    Clock &clock() const { return *_clock; }
    // For work that keeps itself alive while it runs (the updater engine, the speech
    // engine): it holds the clock with the instance, so the clock outlives it.
    std::shared_ptr<Clock> clockRef() const { return _clock; }
    CubitObserver &cubitObserver() const { return *_cubitObserver; }
    LocaleSettings &localeSettings() const { return *_localeSettings; }
    // The same object as errors(), with the crash-reporting operations (start, user).
    SentryService &sentry() const { return *_sentry; }
    // Where failures that nobody caught go (start-up failures, framework errors).
    crash::UncaughtErrorHooks &uncaughtErrors() const { return *_uncaughtErrors; }
    // Environment file, client version, analytics and the cloud client configuration.
    FrameServices &frame() const { return *_frame; }
    // The main instance's own objects (window, tray, push-to-talk, identity), made by its
    // start-up; null in the indicator instance and before the start-up made them.
    MainAppServices *mainApp() const { return _mainApp.get(); }
    void setMainApp(std::unique_ptr<MainAppServices> services);

    // The context the app's entry gave `instance`; MissingAppContextError when it has none.
    static AppContext &of(UiInstance &instance);

private:
    UiInstance &_instance;
    std::shared_ptr<Clock> _clock;
    std::unique_ptr<crash::UncaughtErrorHooks> _uncaughtErrors;
    std::shared_ptr<SentryService> _sentry;
    std::shared_ptr<ErrorReporter> _errors;
    std::unique_ptr<CubitObserver> _cubitObserver;
    std::unique_ptr<LocaleSettings> _localeSettings;
    std::unique_ptr<FrameServices> _frame;
    std::unique_ptr<QObject> _localeChangeFilter;
    // Last: it goes first, before everything it was made from.
    std::unique_ptr<MainAppServices> _mainApp;
};

} // namespace qv

#pragma once

#include "runtime/async/clock.h"
#include "runtime/async/cubit.h"
#include "runtime/core/error_reporter.h"
#include "runtime/instance/ui_instance.h"

#include <memory>

namespace qv {

class LocaleSettings;

// Writes caught failures to the developer log under their origin. Stands until crash
// reporting takes over the instance's reporter.
class DeveloperLogReporter : public ErrorReporter {
public:
    void captureHandledError(std::exception_ptr error, const QString &origin) override;
};

// Hands state-holder failures to the instance's reporter, tagged with the holder's type.
class ReportingCubitObserver : public CubitObserver {
public:
    explicit ReportingCubitObserver(ErrorReporter &errors) : _errors(errors) {}
    void onError(const QString &typeName, std::exception_ptr error) override;

private:
    ErrorReporter &_errors;
};

// Everything one UI instance holds once: the objects that would be process-wide
// singletons if each instance had its own process. Created by the entry, owned by
// the instance, injected into whatever needs it.
class AppContext : public InstanceState {
public:
    explicit AppContext(UiInstance &instance);
    ~AppContext() override;

    UiInstance &instance() const { return _instance; }
    ErrorReporter &errors() const { return *_errors; }
    // For unawaited tasks and channels, which must not keep the reporter alive.
    std::weak_ptr<ErrorReporter> errorsRef() const { return _errors; }
    Clock &clock() const { return *_clock; }
    CubitObserver &cubitObserver() const { return *_cubitObserver; }
    LocaleSettings &localeSettings() const { return *_localeSettings; }

    static AppContext &of(UiInstance &instance);

private:
    UiInstance &_instance;
    std::shared_ptr<ErrorReporter> _errors;
    std::unique_ptr<Clock> _clock;
    std::unique_ptr<CubitObserver> _cubitObserver;
    std::unique_ptr<LocaleSettings> _localeSettings;
    std::unique_ptr<QObject> _localeChangeFilter;
};

} // namespace qv

#pragma once

#include "runtime/core/error_reporter.h"
#include "runtime/instance/ui_instance.h"

#include <memory>

namespace qv {

// Writes caught failures to the developer log under their origin. Stands until crash
// reporting takes over the instance's reporter.
class DeveloperLogReporter : public ErrorReporter {
public:
    void captureHandledError(std::exception_ptr error, const QString &origin) override;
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

    static AppContext &of(UiInstance &instance);

private:
    UiInstance &_instance;
    std::unique_ptr<ErrorReporter> _errors;
};

} // namespace qv

#pragma once

#include "packages/crash_reporting/stack_trace.h"

#include <QString>

#include <exception>
#include <functional>

namespace qv::crash {

// Where one UI instance's failures go that nobody caught: an uncaught failure (a
// start-up step that failed, a task that escaped) and a failure of the UI framework
// while it showed a screen. Crash reporting installs the first handlers; crash
// collection chains its own in front and calls the ones it found.
class UncaughtErrorHooks {
public:
    // Answers whether the failure was handled.
    using ErrorHandler = std::function<bool(std::exception_ptr, const StackTrace &)>;

    struct FrameworkError {
        std::exception_ptr error;
        StackTrace stackTrace;
        QString context; // what the framework was doing, e.g. "building DesktopApp"
    };
    using FrameworkErrorHandler = std::function<void(const FrameworkError &)>;

    const ErrorHandler &errorHandler() const { return _errorHandler; }
    void setErrorHandler(ErrorHandler handler) { _errorHandler = std::move(handler); }

    const FrameworkErrorHandler &frameworkErrorHandler() const { return _frameworkErrorHandler; }
    void setFrameworkErrorHandler(FrameworkErrorHandler handler) { _frameworkErrorHandler = std::move(handler); }

    // Hands the failure to the handler; one that nobody handles is written to the
    // developer log. Never throws.
    void reportUncaught(std::exception_ptr error, const StackTrace &stackTrace) noexcept;
    void reportFrameworkError(const FrameworkError &details) noexcept;

private:
    ErrorHandler _errorHandler;
    FrameworkErrorHandler _frameworkErrorHandler;
};

} // namespace qv::crash

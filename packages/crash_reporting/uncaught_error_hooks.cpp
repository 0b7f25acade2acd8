#include "packages/crash_reporting/uncaught_error_hooks.h"

#include "runtime/core/error_reporter.h"

#include <QtDebug>

namespace qv::crash {

void UncaughtErrorHooks::reportUncaught(std::exception_ptr error, const StackTrace &stackTrace) noexcept
{
    bool handled = false;
    try {
        if (_errorHandler) {
            handled = _errorHandler(error, stackTrace);
        }
    } catch (...) {
        qCritical("[UncaughtError] The handler failed: %s", qUtf8Printable(describeError(std::current_exception())));
    }
    if (!handled) {
        qCritical("[UncaughtError] %s\n%s", qUtf8Printable(describeError(error)), qUtf8Printable(stackTrace.toText()));
    }
}

void UncaughtErrorHooks::reportFrameworkError(const FrameworkError &details) noexcept
{
    try {
        if (_frameworkErrorHandler) {
            _frameworkErrorHandler(details);
            return;
        }
    } catch (...) {
        qCritical("[FrameworkError] The handler failed: %s", qUtf8Printable(describeError(std::current_exception())));
    }
    qCritical("[FrameworkError] %s: %s", qUtf8Printable(details.context), qUtf8Printable(describeError(details.error)));
}

} // namespace qv::crash

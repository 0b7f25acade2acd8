#pragma once

#include <QString>

#include <exception>
#include <memory>

namespace qv {

// Where caught failures go: crash reporting in the app, a recorder in tests.
// Every place that swallows an exception hands it here instead of losing it.
class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;

    // `origin` names the class or step that caught the failure (used as the log tag).
    virtual void captureHandledError(std::exception_ptr error, const QString &origin) = 0;
};

// Text of an exception_ptr for logs; never throws.
QString describeError(std::exception_ptr error);

// Hands a failure to a reporter held weakly (by whatever may outlive its owner: unawaited
// tasks, timers). A reporter that is gone, or that fails itself, leaves the failure in
// the log instead. Never throws.
void reportHandledError(const std::weak_ptr<ErrorReporter> &reporter, std::exception_ptr error,
                        const QString &origin) noexcept;

} // namespace qv

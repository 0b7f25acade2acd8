#include "error_reporter.h"

#include "runtime/core/echoing_error.h"

#include <QtGlobal>

#include <stdexcept>

namespace qv {

QString describeError(std::exception_ptr error)
{
    if (!error) {
        return QStringLiteral("no error");
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromStdString(reportableMessage(e));
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void reportHandledError(const std::weak_ptr<ErrorReporter> &reporter, std::exception_ptr error,
                        const QString &origin) noexcept
{
    const std::shared_ptr<ErrorReporter> target = reporter.lock();
    if (!target) {
        qCritical("%s failed after its reporter was gone: %s", qUtf8Printable(origin),
                  qUtf8Printable(describeError(error)));
        return;
    }
    try {
        target->captureHandledError(error, origin);
    } catch (...) {
        qCritical("%s failed: %s (reporting it failed too: %s)", qUtf8Printable(origin),
                  qUtf8Printable(describeError(error)), qUtf8Printable(describeError(std::current_exception())));
    }
}

} // namespace qv

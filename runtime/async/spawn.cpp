#include "runtime/async/spawn.h"

#include <QtGlobal>

namespace qv::detail {

void reportSpawnFailure(const std::weak_ptr<ErrorReporter> &reporter, std::exception_ptr error,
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

} // namespace qv::detail

#include "runtime/async/spawn.h"

#include <QtGlobal>

namespace qv::detail {

void reportSpawnFailure(ErrorReporter &reporter, std::exception_ptr error, const QString &origin) noexcept
{
    try {
        reporter.captureHandledError(error, origin);
    } catch (...) {
        qCritical("%s failed: %s (reporting it failed too: %s)", qUtf8Printable(origin),
                  qUtf8Printable(describeError(error)), qUtf8Printable(describeError(std::current_exception())));
    }
}

} // namespace qv::detail

#include "runtime/async/spawn.h"

namespace qv::detail {

void reportSpawnFailure(const std::weak_ptr<ErrorReporter> &reporter, std::exception_ptr error,
                        const QString &origin) noexcept
{
    reportHandledError(reporter, std::move(error), origin);
}

} // namespace qv::detail

#include "runtime_iso8601.h"

#include "packages/updrover/shared/release_instant.h"

namespace qv::updroverkit::RuntimeISO8601 {

std::optional<DateTime> date(QStringView text)
{
    return updrover::shared::readInternetDateTime(text);
}

QString string(const DateTime &instant)
{
    return updrover::shared::releaseInstantText(instant);
}

} // namespace qv::updroverkit::RuntimeISO8601

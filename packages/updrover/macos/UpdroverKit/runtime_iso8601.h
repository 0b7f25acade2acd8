#pragma once

#include "runtime/values/date_time.h"

#include <QString>
#include <QStringView>

#include <optional>

namespace qv::updroverkit::RuntimeISO8601 {

// The internet date-time form (YYYY-MM-DDThh:mm:ss, an optional fraction, Z or a signed
// hh:mm offset), exactly as written: no white space around it, upper-case T and Z. The
// fraction is cut, not rounded, to microseconds. None for any other text; never fails.
std::optional<DateTime> date(QStringView text);

// UTC, whole seconds, a full stop, three digits of milliseconds, three more of
// microseconds only when not zero, and Z: the text the app writes for the same instant.
QString string(const DateTime &instant);

} // namespace qv::updroverkit::RuntimeISO8601

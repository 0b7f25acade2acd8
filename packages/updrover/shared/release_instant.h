#pragma once

#include "runtime/values/date_time.h"

#include <QString>
#include <QStringView>
#include <QTimeZone>

#include <compare>
#include <optional>

namespace qv::updrover::shared {

// Instants of the release documents (generation times, support deadlines) are DateTime
// values in UTC with microsecond precision: both readers cut longer fractions, never
// round them, so an instant written back reads as the same instant on either side.

// 1970-01-01T00:00:00Z, the app's generation time of a descriptor that names none.
DateTime unixEpochInstant();

// The native kit's reader: the internet date-time form and nothing else, that is
// YYYY-MM-DDThh:mm:ss, optionally a full stop and one or more digits, then Z or a
// signed hh:mm offset. No white space, no lower-case letters, no other separators.
// The fraction is cut to microseconds. None for any other text.
std::optional<DateTime> readInternetDateTime(QStringView text);

// The app's reader of the common ISO 8601 forms: YYYY-MM-DD, the letter T or a space,
// hh:mm with optional :ss and optional fraction, then Z, z, a signed hh:mm or hhmm
// offset, or nothing. A text without zone is a wall-clock time in `localZone`; one that
// the zone skips (a daylight-saving gap) names no instant and is refused, and one that
// occurs twice (when the clocks go back) is the later instant, in standard time. The fraction is cut to microseconds. None for any
// other text.
std::optional<DateTime> readIsoDateTime(QStringView text, const QTimeZone &localZone);

// The text both sides sign: the instant in UTC as YYYY-MM-DDThh:mm:ss, a full stop, three
// digits of milliseconds, three more of microseconds only when they are not all zero,
// and Z. A sub-microsecond rest is rounded to the nearest microsecond, halves up.
QString releaseInstantText(const DateTime &instant);

// Orders two values by the instants they denote, whatever their written offsets.
std::strong_ordering compareInstants(const DateTime &a, const DateTime &b);

} // namespace qv::updrover::shared

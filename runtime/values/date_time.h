#pragma once

#include "runtime/core/error.h"

#include <QString>
#include <QStringView>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qv {

// A text that is not a date-time of the accepted ISO 8601 forms, or one whose instant
// lies outside the years 0000 to 9999 in UTC.
class DateTimeFormatError : public Error {
public:
    DateTimeFormatError();
    explicit DateTimeFormatError(const char *message);
};

// An instant beyond what std::chrono::system_clock can hold (roughly 1678 to 2262).
class DateTimeRangeError : public Error {
public:
    DateTimeRangeError();
};

// Calendar date and wall-clock time with nanoseconds and a UTC offset.
// A value read from text keeps its written offset, so it writes back as read;
// equality compares the written fields, not the instant.
class DateTime {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // The instant in UTC (offset zero); pass the injected clock's "now" for the current time.
    static DateTime fromTimePoint(TimePoint instant);

    // Reads YYYY-MM-DDThh:mm[:ss[.f{1,9}]] followed by a required zone (Z, z, ±hh:mm[:ss]).
    // The instant must lie within 0000-01-01T00:00Z to 9999-12-31T23:59:59.999999999Z,
    // so that every value read can also be written in UTC and read back.
    static DateTime parse(QStringView text);
    static std::optional<DateTime> tryParse(QStringView text);

    // YYYY-MM-DDThh:mm:ss.nnnnnnnnn then Z, or ±hh:mm with :ss only when the offset has seconds.
    QString toString() const;

    // Seconds since the Unix epoch of the instant this value denotes (offset applied).
    std::int64_t epochSeconds() const;
    // Throws DateTimeRangeError when the instant is outside the clock's range.
    TimePoint toTimePoint() const;
    // The same instant written in UTC.
    DateTime toUtc() const;

    int year() const { return _year; }
    int month() const { return _month; }
    int day() const { return _day; }
    int hour() const { return _hour; }
    int minute() const { return _minute; }
    int second() const { return _second; }
    int nanosecond() const { return _nanosecond; }
    int offsetSeconds() const { return _offsetSeconds; }

    friend bool operator==(const DateTime &, const DateTime &) = default;

private:
    DateTime() = default;
    enum class ReadFailure { none, format, range };
    static std::optional<DateTime> read(QStringView text, ReadFailure &failure);
    static DateTime fromEpoch(std::int64_t utcSeconds, int nanosecond, int offsetSeconds);

    int _year = 1970;
    int _month = 1;
    int _day = 1;
    int _hour = 0;
    int _minute = 0;
    int _second = 0;
    int _nanosecond = 0;
    int _offsetSeconds = 0;
};

size_t qHash(const DateTime &value, size_t seed = 0) noexcept;

// Plain UTC ISO 8601 text of an instant: YYYY-MM-DDThh:mm:ss.mmmZ, with three more
// (microsecond) digits before the Z when the instant has a non-zero sub-millisecond part.
QString isoUtcString(DateTime::TimePoint instant);

} // namespace qv

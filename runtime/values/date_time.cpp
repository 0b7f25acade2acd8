#include "date_time.h"

#include <QHashFunctions>

#include <limits>

namespace qv {

namespace {

using namespace std::chrono;

constexpr std::int64_t secondsPerDay = 86400;
// Offsets beyond ±18 hours do not exist in practice and are refused on reading.
constexpr int maxOffsetSeconds = 18 * 3600;
// The instants that four-digit years can write in UTC: a value read with an offset
// near either end of the calendar could otherwise not be written back as UTC text.
constexpr std::int64_t earliestUtcSecond = sys_days{year{0} / January / 1}.time_since_epoch().count() * secondsPerDay;
constexpr std::int64_t latestUtcSecond = sys_days{year{10000} / January / 1}.time_since_epoch().count() * secondsPerDay - 1;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Reads the fixed grammar left to right; every helper fails by returning false.
class Scanner {
public:
    explicit Scanner(QStringView text) : _text(text) {}

    bool atEnd() const { return _pos >= _text.size(); }
    bool peek(char16_t c) const { return !atEnd() && _text[_pos].unicode() == c; }
    bool take(char16_t c)
    {
        if (!peek(c)) {
            return false;
        }
        ++_pos;
        return true;
    }
    bool digit(int &value, char16_t maxFirst = u'9')
    {
        if (atEnd()) {
            return false;
        }
        const char16_t c = _text[_pos].unicode();
        if (c < u'0' || c > maxFirst) {
            return false;
        }
        value = value * 10 + (c - u'0');
        ++_pos;
        return true;
    }
    // Two digits, the first limited to `maxFirst`.
    bool twoDigits(int &value, char16_t maxFirst = u'9')
    {
        value = 0;
        return digit(value, maxFirst) && digit(value);
    }
    bool isDigitHere() const
    {
        return !atEnd() && _text[_pos].unicode() >= u'0' && _text[_pos].unicode() <= u'9';
    }

private:
    QStringView _text;
    qsizetype _pos = 0;
};

void appendPadded(QString &out, std::int64_t value, int width)
{
    out += QString::number(value).rightJustified(width, QLatin1Char('0'));
}

} // namespace

DateTimeFormatError::DateTimeFormatError()
    : Error("The text is not a date-time; provide an extended ISO 8601 date-time such as 2025-06-01T09:05:07.123456789Z.")
{
}

DateTimeFormatError::DateTimeFormatError(const char *message)
    : Error(message)
{
}

DateTimeRangeError::DateTimeRangeError()
    : Error("The date-time lies outside the range of the system clock.")
{
}

DateTime DateTime::fromEpoch(std::int64_t utcSeconds, int nanosecond, int offsetSeconds)
{
    const std::int64_t local = utcSeconds + offsetSeconds;
    const std::int64_t days = floorDiv(local, secondsPerDay);
    const std::int64_t secondOfDay = local - days * secondsPerDay;
    const year_month_day date{sys_days{std::chrono::days{days}}};
    DateTime value;
    value._year = int(date.year());
    value._month = int(unsigned(date.month()));
    value._day = int(unsigned(date.day()));
    value._hour = int(secondOfDay / 3600);
    value._minute = int(secondOfDay % 3600 / 60);
    value._second = int(secondOfDay % 60);
    value._nanosecond = nanosecond;
    value._offsetSeconds = offsetSeconds;
    return value;
}

DateTime DateTime::fromTimePoint(TimePoint instant)
{
    const auto sinceEpoch = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
    const std::int64_t seconds = floorDiv(sinceEpoch, 1'000'000'000);
    const int nanos = int(sinceEpoch - seconds * 1'000'000'000);
    return fromEpoch(seconds, nanos, 0);
}

std::optional<DateTime> DateTime::tryParse(QStringView text)
{
    ReadFailure failure = ReadFailure::none;
    return read(text, failure);
}

std::optional<DateTime> DateTime::read(QStringView text, ReadFailure &failure)
{
    failure = ReadFailure::format;
    Scanner in(text);
    DateTime v;
    int year = 0;
    for (int i = 0; i < 4; ++i) {
        if (!in.digit(year)) {
            return std::nullopt;
        }
    }
    v._year = year;
    if (!in.take(u'-') || !in.twoDigits(v._month, u'1') || !in.take(u'-') || !in.twoDigits(v._day, u'3')
        || !in.take(u'T') || !in.twoDigits(v._hour, u'2') || !in.take(u':') || !in.twoDigits(v._minute, u'5')) {
        return std::nullopt;
    }
    if (in.take(u':')) {
        if (!in.twoDigits(v._second, u'5')) {
            return std::nullopt;
        }
        if (in.take(u'.')) {
            int digits = 0;
            int fraction = 0;
            while (in.isDigitHere() && digits < 9) {
                in.digit(fraction);
                ++digits;
            }
            if (digits == 0 || in.isDigitHere()) {
                return std::nullopt;
            }
            for (; digits < 9; ++digits) {
                fraction *= 10;
            }
            v._nanosecond = fraction;
        }
    }
    if (in.take(u'Z') || in.take(u'z')) {
        v._offsetSeconds = 0;
    } else {
        int sign = 0;
        if (in.take(u'+')) {
            sign = 1;
        } else if (in.take(u'-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        int hours = 0;
        int minutes = 0;
        int seconds = 0;
        if (!in.twoDigits(hours) || !in.take(u':') || !in.twoDigits(minutes)) {
            return std::nullopt;
        }
        if (in.take(u':') && !in.twoDigits(seconds)) {
            return std::nullopt;
        }
        if (minutes > 59 || seconds > 59) {
            return std::nullopt;
        }
        v._offsetSeconds = sign * (hours * 3600 + minutes * 60 + seconds);
        if (std::abs(v._offsetSeconds) > maxOffsetSeconds) {
            return std::nullopt;
        }
    }
    if (!in.atEnd()) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year{v._year}, std::chrono::month{unsigned(v._month)},
                              std::chrono::day{unsigned(v._day)}};
    if (!date.ok() || v._hour > 23) {
        return std::nullopt;
    }
    const std::int64_t utcSecond = v.epochSeconds();
    if (utcSecond < earliestUtcSecond || utcSecond > latestUtcSecond) {
        failure = ReadFailure::range;
        return std::nullopt;
    }
    failure = ReadFailure::none;
    return v;
}

DateTime DateTime::parse(QStringView text)
{
    ReadFailure failure = ReadFailure::none;
    if (auto value = read(text, failure)) {
        return *value;
    }
    if (failure == ReadFailure::range) {
        throw DateTimeFormatError("The date-time lies outside 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z "
                                  "once its offset is applied.");
    }
    throw DateTimeFormatError();
}

QString DateTime::toString() const
{
    QString out;
    out.reserve(40);
    appendPadded(out, _year, 4);
    out += QLatin1Char('-');
    appendPadded(out, _month, 2);
    out += QLatin1Char('-');
    appendPadded(out, _day, 2);
    out += QLatin1Char('T');
    appendPadded(out, _hour, 2);
    out += QLatin1Char(':');
    appendPadded(out, _minute, 2);
    out += QLatin1Char(':');
    appendPadded(out, _second, 2);
    out += QLatin1Char('.');
    appendPadded(out, _nanosecond, 9);
    if (_offsetSeconds == 0) {
        out += QLatin1Char('Z');
        return out;
    }
    const int magnitude = std::abs(_offsetSeconds);
    out += QLatin1Char(_offsetSeconds < 0 ? '-' : '+');
    appendPadded(out, magnitude / 3600, 2);
    out += QLatin1Char(':');
    appendPadded(out, magnitude % 3600 / 60, 2);
    if (magnitude % 60 != 0) {
        out += QLatin1Char(':');
        appendPadded(out, magnitude % 60, 2);
    }
    return out;
}

std::int64_t DateTime::epochSeconds() const
{
    const year_month_day date{std::chrono::year{_year}, std::chrono::month{unsigned(_month)},
                              std::chrono::day{unsigned(_day)}};
    const std::int64_t days = sys_days{date}.time_since_epoch().count();
    return days * secondsPerDay + _hour * 3600 + _minute * 60 + _second - _offsetSeconds;
}

DateTime::TimePoint DateTime::toTimePoint() const
{
    using Rep = TimePoint::duration::rep;
    constexpr std::int64_t ticksPerSecond = TimePoint::period::den / TimePoint::period::num;
    const std::int64_t seconds = epochSeconds();
    if (seconds > std::numeric_limits<Rep>::max() / ticksPerSecond - 1
        || seconds < std::numeric_limits<Rep>::min() / ticksPerSecond + 1) {
        throw DateTimeRangeError();
    }
    return TimePoint{std::chrono::seconds{seconds}}
           + duration_cast<TimePoint::duration>(nanoseconds{_nanosecond});
}

DateTime DateTime::toUtc() const
{
    return fromEpoch(epochSeconds(), _nanosecond, 0);
}

size_t qHash(const DateTime &value, size_t seed) noexcept
{
    return qHashMulti(seed, value.year(), value.month(), value.day(), value.hour(), value.minute(), value.second(),
                      value.nanosecond(), value.offsetSeconds());
}

QString isoUtcString(DateTime::TimePoint instant)
{
    const auto sinceEpoch = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
    std::int64_t seconds = floorDiv(sinceEpoch, 1'000'000'000);
    const std::int64_t nanos = sinceEpoch - seconds * 1'000'000'000;
    // Microseconds rounded half up (the remainder is never negative here).
    std::int64_t micros = (nanos + 500) / 1000;
    if (micros == 1'000'000) {
        micros = 0;
        ++seconds;
    }
    QString text = DateTime::fromTimePoint(DateTime::TimePoint{std::chrono::seconds{seconds}}).toString();
    text.truncate(19); // YYYY-MM-DDThh:mm:ss
    text += QLatin1Char('.');
    appendPadded(text, micros / 1000, 3);
    if (micros % 1000 != 0) {
        appendPadded(text, micros % 1000, 3);
    }
    text += QLatin1Char('Z');
    return text;
}

} // namespace qv

#include "release_instant.h"

#include <QDateTime>

namespace qv::updrover::shared {

namespace {

// The fields of a date-time text, as far as the readers below take them apart.
struct Fields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    // Set when the text names its zone.
    std::optional<int> offsetMinutes;
};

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
    bool isDigitHere() const { return !atEnd() && _text[_pos].unicode() >= u'0' && _text[_pos].unicode() <= u'9'; }
    // Exactly `count` ASCII digits.
    bool number(int count, int &value)
    {
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (!isDigitHere()) {
                return false;
            }
            value = value * 10 + (_text[_pos++].unicode() - u'0');
        }
        return true;
    }
    // One or more digits; the first six are kept as microseconds, the rest are cut off.
    bool fraction(int &microsecond)
    {
        int digits = 0;
        microsecond = 0;
        while (isDigitHere()) {
            if (digits < 6) {
                microsecond = microsecond * 10 + (_text[_pos].unicode() - u'0');
            }
            ++digits;
            ++_pos;
        }
        for (int i = digits; i < 6; ++i) {
            microsecond *= 10;
        }
        return digits > 0;
    }

private:
    QStringView _text;
    qsizetype _pos = 0;
};

bool readDate(Scanner &in, Fields &f)
{
    return in.number(4, f.year) && in.take(u'-') && in.number(2, f.month) && in.take(u'-') && in.number(2, f.day);
}

bool readOffset(Scanner &in, Fields &f, bool colonRequired)
{
    const int sign = in.take(u'+') ? 1 : (in.take(u'-') ? -1 : 0);
    if (sign == 0) {
        return false;
    }
    int hours = 0;
    int minutes = 0;
    if (!in.number(2, hours)) {
        return false;
    }
    if (!in.take(u':') && colonRequired) {
        return false;
    }
    if (!in.number(2, minutes) || hours > 23 || minutes > 59) {
        return false;
    }
    f.offsetMinutes = sign * (hours * 60 + minutes);
    return true;
}

QString padded(int value, int width) { return QString::number(value).rightJustified(width, u'0'); }

// Builds the value through DateTime's own reader, which checks the calendar (month
// lengths, leap years) and the ranges of the clock fields.
std::optional<DateTime> toUtcDateTime(const Fields &f)
{
    QString text = padded(f.year, 4) + u'-' + padded(f.month, 2) + u'-' + padded(f.day, 2) + u'T' + padded(f.hour, 2)
                   + u':' + padded(f.minute, 2) + u':' + padded(f.second, 2) + u'.' + padded(f.microsecond, 6);
    const int offset = f.offsetMinutes.value_or(0);
    if (offset == 0) {
        text += u'Z';
    } else {
        text += (offset < 0 ? u'-' : u'+') + padded(std::abs(offset) / 60, 2) + u':' + padded(std::abs(offset) % 60, 2);
    }
    const auto value = DateTime::tryParse(text);
    if (!value) {
        return std::nullopt;
    }
    return value->toUtc();
}

// A wall-clock time in `zone`: the UTC fields of the instant it names.
std::optional<Fields> fromLocalTime(const Fields &local, const QTimeZone &zone)
{
    const QDate date(local.year, local.month, local.day);
    const QTime time(local.hour, local.minute, local.second);
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    const QDateTime wallClock(date, time, zone);
    if (!wallClock.isValid()) {
        return std::nullopt;
    }
    const QDateTime utc = wallClock.toUTC();
    Fields f = local;
    f.year = utc.date().year();
    f.month = utc.date().month();
    f.day = utc.date().day();
    f.hour = utc.time().hour();
    f.minute = utc.time().minute();
    f.second = utc.time().second();
    f.offsetMinutes = 0;
    if (f.year < 0 || f.year > 9999) {
        return std::nullopt;
    }
    return f;
}

} // namespace

DateTime unixEpochInstant()
{
    return DateTime::fromTimePoint(DateTime::TimePoint{});
}

std::optional<DateTime> readInternetDateTime(QStringView text)
{
    Scanner in(text);
    Fields f;
    if (!readDate(in, f) || !in.take(u'T') || !in.number(2, f.hour) || !in.take(u':') || !in.number(2, f.minute)
        || !in.take(u':') || !in.number(2, f.second)) {
        return std::nullopt;
    }
    if (in.take(u'.') && !in.fraction(f.microsecond)) {
        return std::nullopt;
    }
    if (!in.take(u'Z') && !readOffset(in, f, true)) {
        return std::nullopt;
    }
    if (!in.atEnd()) {
        return std::nullopt;
    }
    return toUtcDateTime(f);
}

std::optional<DateTime> readIsoDateTime(QStringView text, const QTimeZone &localZone)
{
    Scanner in(text);
    Fields f;
    if (!readDate(in, f) || !(in.take(u'T') || in.take(u' ')) || !in.number(2, f.hour) || !in.take(u':')
        || !in.number(2, f.minute)) {
        return std::nullopt;
    }
    if (in.take(u':')) {
        if (!in.number(2, f.second)) {
            return std::nullopt;
        }
        if (in.take(u'.') && !in.fraction(f.microsecond)) {
            return std::nullopt;
        }
    }
    if (in.take(u'Z') || in.take(u'z')) {
        f.offsetMinutes = 0;
    } else if ((in.peek(u'+') || in.peek(u'-')) && !readOffset(in, f, false)) {
        return std::nullopt;
    }
    if (!in.atEnd()) {
        return std::nullopt;
    }
    if (!f.offsetMinutes) {
        const auto utc = fromLocalTime(f, localZone);
        if (!utc) {
            return std::nullopt;
        }
        f = *utc;
    }
    return toUtcDateTime(f);
}

QString releaseInstantText(const DateTime &instant)
{
    DateTime utc = instant.toUtc();
    int microsecond = (utc.nanosecond() + 500) / 1000;
    if (microsecond == 1'000'000) {
        // Carry into the next second through the offset form, so the calendar (minutes,
        // days, leap years) does the carrying and no clock range is involved.
        const QString wholeSecond = utc.toString().left(19);
        utc = DateTime::parse(QString(wholeSecond + QStringLiteral("-00:00:01"))).toUtc();
        microsecond = 0;
    }
    QString text = utc.toString().left(19);
    text += u'.' + padded(microsecond / 1000, 3);
    if (microsecond % 1000 != 0) {
        text += padded(microsecond % 1000, 3);
    }
    text += u'Z';
    return text;
}

std::strong_ordering compareInstants(const DateTime &a, const DateTime &b)
{
    if (const auto order = a.epochSeconds() <=> b.epochSeconds(); order != 0) {
        return order;
    }
    return a.nanosecond() <=> b.nanosecond();
}

} // namespace qv::updrover::shared

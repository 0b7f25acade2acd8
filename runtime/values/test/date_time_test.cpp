#include "runtime/values/date_time.h"
#include "runtime/values/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct ReadCase {
    const char *text;
    const char *written; // nullptr: the text must be refused
};

// Accepted texts are written back with nine fraction digits and their own offset.
const ReadCase readCases[] = {
    {"2024-03-01T10:15Z", "2024-03-01T10:15:00.000000000Z"},
    {"2024-03-01T10:15:30.5+01:00", "2024-03-01T10:15:30.500000000+01:00"},
    {"2025-06-01T09:05:07.123456789z", "2025-06-01T09:05:07.123456789Z"},
    {"2025-06-01T09:05:07.000000001-05:30", "2025-06-01T09:05:07.000000001-05:30"},
    {"2025-06-01T09:05:07+05:30:15", "2025-06-01T09:05:07.000000000+05:30:15"},
    {"2025-06-01T09:05:07-00:00", "2025-06-01T09:05:07.000000000Z"},
    {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999000000Z"},
    {"0001-01-01T00:00Z", "0001-01-01T00:00:00.000000000Z"},
    // refused
    {"2024-03-01 10:15Z", nullptr},             // blank in place of the T
    {"2024-03-01T10:15", nullptr},              // zone is required
    {"2024-03-01T10:15:30", nullptr},
    {"2024-03-01T10:15Z ", nullptr},            // text after the zone
    {"2024-03-01T10:15+01:00x", nullptr},
    {"2024-03-01t10:15Z", nullptr},
    {"2024-03-01T10:15:30.Z", nullptr},         // empty fraction
    {"2024-03-01T10:15:30.1234567891Z", nullptr}, // ten fraction digits
    {"2024-03-01T10:15.5Z", nullptr},           // fraction needs seconds
    {"2016-12-31T23:59:60Z", nullptr},          // leap second
    {"2024-03-01T24:00Z", nullptr},
    {"2023-02-29T10:00Z", nullptr},             // no such day
    {"2024-13-01T10:00Z", nullptr},
    {"2024-00-10T10:00Z", nullptr},
    {"24-03-01T10:15Z", nullptr},
    {"2024-3-01T10:15Z", nullptr},
    {"2024-03-01T10:15+0100", nullptr},
    {"2024-03-01T10:15+1:00", nullptr},
    {"2024-03-01T10:15+01:60", nullptr},
    {"2024-03-01T10:15+19:00", nullptr},
    {"", nullptr},
};

TEST(DateTime, ReadsTheAcceptedFormsAndWritesNineFractionDigits)
{
    for (const auto &c : readCases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        if (c.written) {
            const DateTime value = DateTime::parse(text);
            EXPECT_EQ(value.toString(), QString::fromUtf8(c.written));
            EXPECT_EQ(DateTime::parse(value.toString()), value);
        } else {
            EXPECT_FALSE(DateTime::tryParse(text).has_value());
            EXPECT_THROW(DateTime::parse(text), DateTimeFormatError);
        }
    }
}

TEST(DateTime, FormatErrorAsksForExtendedIso8601)
{
    try {
        DateTime::parse(u"yesterday");
        FAIL() << "accepted";
    } catch (const DateTimeFormatError &e) {
        EXPECT_NE(std::string(e.what()).find("extended ISO 8601 date-time"), std::string::npos);
    }
}

TEST(DateTime, EqualityComparesTheWrittenFieldsNotTheInstant)
{
    const DateTime utc = DateTime::parse(u"2024-03-01T09:15:30Z");
    const DateTime plusOne = DateTime::parse(u"2024-03-01T10:15:30+01:00");
    EXPECT_NE(utc, plusOne);
    EXPECT_EQ(utc.epochSeconds(), plusOne.epochSeconds());
    EXPECT_EQ(plusOne.toUtc(), utc);
    EXPECT_EQ(DateTime::parse(u"2024-03-01T09:15:30.5Z"), DateTime::parse(u"2024-03-01T09:15:30.500Z"));
    EXPECT_EQ(qHash(DateTime::parse(u"2024-03-01T09:15:30.5Z")), qHash(DateTime::parse(u"2024-03-01T09:15:30.500Z")));
    EXPECT_NE(DateTime::parse(u"2024-03-01T09:15:30.5Z"), DateTime::parse(u"2024-03-01T09:15:30.500000001Z"));
}

// Values are accepted only while their instant can also be written in UTC with four
// year digits, so every accepted value converts to UTC text that reads back.
TEST(DateTime, AcceptsOnlyInstantsWhoseUtcTextHasFourYearDigits)
{
    const struct {
        const char *text;
        const char *utc; // nullptr: refused as out of range
    } cases[] = {
        {"0000-01-01T00:00Z", "0000-01-01T00:00:00.000000000Z"},
        {"0000-01-01T01:00+01:00", "0000-01-01T00:00:00.000000000Z"},
        {"0000-01-01T00:30+01:00", nullptr},
        {"0000-01-01T00:00:00.999999999+00:00:01", nullptr},
        {"0000-01-01T00:00-00:01", "0000-01-01T00:01:00.000000000Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        {"9999-12-31T22:59:59.999999999-01:00", "9999-12-31T23:59:59.999999999Z"},
        {"9999-12-31T23:30-01:00", nullptr},
        {"9999-12-31T23:59:59-00:00:01", nullptr},
        {"9999-12-31T23:59+00:01", "9999-12-31T23:58:00.000000000Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        if (!c.utc) {
            EXPECT_FALSE(DateTime::tryParse(text).has_value());
            try {
                DateTime::parse(text);
                ADD_FAILURE() << "accepted";
            } catch (const DateTimeFormatError &e) {
                EXPECT_NE(std::string(e.what()).find("outside 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z"),
                          std::string::npos);
            }
            continue;
        }
        const DateTime utc = DateTime::parse(text).toUtc();
        EXPECT_EQ(utc.toString(), QString::fromUtf8(c.utc));
        EXPECT_EQ(DateTime::parse(utc.toString()), utc);
    }
}

TEST(DateTime, ConvertsToAndFromClockInstants)
{
    const auto instant = sys_days{2025y / June / 1} + 9h + 5min + 7s + 123456us;
    const DateTime now = DateTime::fromTimePoint(instant);
    EXPECT_EQ(now.toString(), "2025-06-01T09:05:07.123456000Z");
    EXPECT_EQ(now.toTimePoint(), instant);
    EXPECT_EQ(DateTime::parse(u"2025-06-01T11:05:07.123456+02:00").toTimePoint(), instant);

    const auto beforeEpoch = sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms;
    EXPECT_EQ(DateTime::fromTimePoint(beforeEpoch).toString(), "1969-12-31T23:59:59.250000000Z");
    EXPECT_EQ(DateTime::fromTimePoint(beforeEpoch).toTimePoint(), beforeEpoch);

    EXPECT_THROW(DateTime::parse(u"9999-01-01T00:00Z").toTimePoint(), DateTimeRangeError);
}

TEST(DateTime, PlainUtcTextHasMillisecondsAndMicrosecondsOnlyWhenPresent)
{
    const auto base = sys_days{2025y / June / 1} + 9h + 5min + 7s;
    const struct {
        system_clock::duration extra;
        const char *text;
    } cases[] = {
        {0ns, "2025-06-01T09:05:07.000Z"},
        {120ms, "2025-06-01T09:05:07.120Z"},
        {123456us, "2025-06-01T09:05:07.123456Z"},
        {123456499ns, "2025-06-01T09:05:07.123456Z"},
        {123456500ns, "2025-06-01T09:05:07.123457Z"},
        {999999600ns, "2025-06-01T09:05:08.000Z"}, // rounding carries into the seconds
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isoUtcString(base + c.extra), c.text);
    }
}

TEST(Timestamp, RoundsTheInstantToTheNearestSecond)
{
    const struct {
        system_clock::duration sinceEpoch;
        std::int64_t seconds;
    } cases[] = {
        {1'700'000'000'499ms, 1'700'000'000},
        {1'700'000'000'500ms, 1'700'000'001},
        {1'700'000'000'999'999us, 1'700'000'001},
        {-1'499ms, -1},
        {-1'500ms, -2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Timestamp::fromTimePoint(system_clock::time_point{c.sinceEpoch}).seconds, c.seconds);
    }
}

} // namespace
} // namespace qv

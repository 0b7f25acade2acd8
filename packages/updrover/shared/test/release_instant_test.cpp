#include "packages/updrover/shared/release_instant.h"
#include "packages/updrover/shared/test/print_qstring.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <chrono>

namespace qv::updrover::shared {
namespace {

using namespace std::chrono;

// An instant read back as its signed text, or "none".
QString written(const std::optional<DateTime> &instant)
{
    return instant ? releaseInstantText(*instant) : QStringLiteral("none");
}

DateTime at(sys_days day, nanoseconds sinceMidnight)
{
    return DateTime::fromTimePoint(DateTime::TimePoint{duration_cast<system_clock::duration>(day.time_since_epoch())}
                                   + duration_cast<system_clock::duration>(sinceMidnight));
}

TEST(ReleaseInstant, TheNativeReaderTakesOnlyTheInternetFormAndCutsToMicroseconds)
{
    const struct {
        const char *text;
        const char *instant;
    } cases[] = {
        {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00.000Z"},
        {"2025-03-01T12:00:00.5Z", "2025-03-01T12:00:00.500Z"},
        {"2025-03-01T12:00:00.1234567Z", "2025-03-01T12:00:00.123456Z"},
        {"2025-03-01T12:00:00.9999999Z", "2025-03-01T12:00:00.999999Z"},
        {"2025-03-01T13:30:00+01:30", "2025-03-01T12:00:00.000Z"},
        {"2025-03-01T00:30:00.25-02:00", "2025-03-01T02:30:00.250Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59.000Z"},
        // A full stop followed directly by the zone has no fraction to read.
        {"2025-03-01T12:00:00.Z", "none"},
        {" 2025-03-01T12:00:00Z", "none"},
        {"2025-03-01T12:00:00Z\n", "none"},
        {"2025-03-01t12:00:00z", "none"},
        {"2025-03-01 12:00:00Z", "none"},
        {"2025-03-01T12:00Z", "none"},
        {"2025-03-01T12:00:00", "none"},
        {"2025-03-01T12:00:00+0100", "none"},
        {"2025-02-29T12:00:00Z", "none"},
        {"2025-03-01T24:00:00Z", "none"},
        {"2025-03-01", "none"},
        {"", "none"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(written(readInternetDateTime(QString::fromUtf8(c.text))), c.instant) << c.text;
    }
}

TEST(ReleaseInstant, TheAppReaderTakesTheCommonFormsAndReadsAZonelessTextAsLocalTime)
{
    const QTimeZone berlin("Europe/Berlin");
    ASSERT_TRUE(berlin.isValid());
    const struct {
        const char *text;
        const char *instant;
    } cases[] = {
        {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00.000Z"},
        {"2025-03-01T12:00:00z", "2025-03-01T12:00:00.000Z"},
        {"2025-03-01 12:00:00.1234567Z", "2025-03-01T12:00:00.123456Z"},
        {"2025-03-01T12:00Z", "2025-03-01T12:00:00.000Z"},
        {"2025-03-01T14:00:00+0200", "2025-03-01T12:00:00.000Z"},
        {"2025-03-01T14:00:00+02:00", "2025-03-01T12:00:00.000Z"},
        // No zone: Berlin's winter time, then its summer time.
        {"2025-03-01T13:00:00", "2025-03-01T12:00:00.000Z"},
        {"2025-07-01T14:00:00.5", "2025-07-01T12:00:00.500Z"},
        // Skipped by the switch to summer time: no such wall-clock time.
        {"2025-03-30T02:30:00", "none"},
        // Occurs twice at the switch back: the later instant, in winter time.
        {"2025-10-26T02:30:00", "2025-10-26T01:30:00.000Z"},
        {"2025-03-01", "none"},
        {"2025-03-01T12:00:00.Z", "none"},
        {"2025-03-01T12:00:00 Z", "none"},
        {"2025-03-01T12", "none"},
        {"01.03.2025 12:00", "none"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(written(readIsoDateTime(QString::fromUtf8(c.text), berlin)), c.instant) << c.text;
    }
}

TEST(ReleaseInstant, WritesMillisecondsAndMicrosecondsOnlyWhenPresent)
{
    const sys_days day = 2025y / March / 1;
    const auto second = 12h;
    const struct {
        nanoseconds offset;
        const char *text;
    } cases[] = {
        {second, "2025-03-01T12:00:00.000Z"},
        {second + 123ms, "2025-03-01T12:00:00.123Z"},
        {second + 123456us, "2025-03-01T12:00:00.123456Z"},
        {second + 123456499ns, "2025-03-01T12:00:00.123456Z"},
        {second + 123456500ns, "2025-03-01T12:00:00.123457Z"},
        // Rounds up into the next second, and across the day and the year.
        {second + 999999600ns, "2025-03-01T12:00:01.000Z"},
        {24h - 400ns, "2025-03-02T00:00:00.000Z"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(releaseInstantText(at(day, c.offset)), c.text) << c.text;
    }
    EXPECT_EQ(releaseInstantText(at(2025y / December / 31, 24h - 1ns)), "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(releaseInstantText(unixEpochInstant()), "1970-01-01T00:00:00.000Z");
    // Any written offset renders as the same UTC text.
    EXPECT_EQ(releaseInstantText(DateTime::parse(u"2025-03-01T13:00:00.000001+01:00")), "2025-03-01T12:00:00.000001Z");
}

TEST(ReleaseInstant, ComparesTheInstantsNotTheWrittenFields)
{
    const DateTime utc = DateTime::parse(u"2025-03-01T12:00:00Z");
    const DateTime sameInBerlin = DateTime::parse(u"2025-03-01T13:00:00+01:00");
    const DateTime oneMicrosecondLater = DateTime::parse(u"2025-03-01T12:00:00.000001Z");
    EXPECT_EQ(compareInstants(utc, sameInBerlin), std::strong_ordering::equal);
    EXPECT_EQ(compareInstants(utc, oneMicrosecondLater), std::strong_ordering::less);
    EXPECT_EQ(compareInstants(oneMicrosecondLater, sameInBerlin), std::strong_ordering::greater);
}

} // namespace
} // namespace qv::updrover::shared

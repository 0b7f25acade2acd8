#include "packages/common/services_graphql/merge_newest.h"

#include "runtime/async/fake_clock.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Item {
    QString id;
    QString text;
    std::optional<DateTime> updatedAt{};
    std::optional<DateTime> createdAt{};
};

const Clock::TimePoint kNow = FakeClock::defaultStart();

DateTime at(Clock::Duration sinceNow)
{
    return DateTime::fromTimePoint(kNow + sinceNow);
}

QString idOf(const Item &item)
{
    return item.id;
}

std::optional<DateTime> updatedAtOf(const Item &item)
{
    return item.updatedAt;
}

std::optional<DateTime> createdAtOf(const Item &item)
{
    return item.createdAt;
}

// "id:text" of each item, in order.
QStringList shown(const QList<Item> &items)
{
    QStringList parts;
    for (const Item &item : items) {
        parts << item.id + QLatin1Char(':') + item.text;
    }
    return parts;
}

TEST(MergeNewest, AFullListDropsCachedItemsItLacksUnlessTheyAreNew)
{
    struct Case {
        const char *name;
        std::optional<DateTime> createdAt;
        bool kept;
    };
    const Case cases[] = {
        {"created 599 s ago", at(-599s), true},
        {"created 600 s ago", at(-600s), false},
        {"created 601 s ago", at(-601s), false},
        {"created in the future", at(30s), true},
        {"no creation time", std::nullopt, false},
        // The same instant written with another offset counts by its instant.
        {"599 s ago, written in +01:00", DateTime::parse(u"2024-01-01T00:50:01+01:00"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<Item> current{{"a", "cached", {}, at(-1h)}, {"b", "pending", {}, c.createdAt}};
        const QList<Item> fetched{{"a", "fetched", {}, at(-1h)}};
        const QList<Item> merged = mergeNewest<Item>(current, fetched, idOf, updatedAtOf, createdAtOf, kNow);
        EXPECT_EQ(shown(merged), c.kept ? (QStringList{"a:fetched", "b:pending"}) : QStringList{"a:fetched"});
    }
    // Without the creation-time reader the fetched items are a part of the list: nothing is dropped.
    const QList<Item> current{{"old", "x", {}, at(-1h)}};
    EXPECT_EQ(shown(mergeNewest<Item>(current, {}, idOf, updatedAtOf)), QStringList{"old:x"});
}

TEST(MergeNewest, TheLaterUpdateWinsAndEqualTimesTakeTheFetchedItem)
{
    struct Case {
        const char *name;
        std::optional<DateTime> cached;
        std::optional<DateTime> fetched;
        const char *result;
    };
    const Case cases[] = {
        {"cached is later", at(-10s), at(-20s), "a:cached"},
        {"fetched is later", at(-20s), at(-10s), "a:fetched"},
        {"equal times", at(-10s), at(-10s), "a:fetched"},
        {"equal instants in other offsets", DateTime::parse(u"2024-01-01T01:00:00+01:00"),
         DateTime::parse(u"2024-01-01T00:00:00Z"), "a:fetched"},
        {"fetched has no time", at(-10s), std::nullopt, "a:fetched"},
        {"cached has no time", std::nullopt, at(-10s), "a:fetched"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<Item> merged =
            mergeNewest<Item>({{"a", "cached", c.cached, {}}}, {{"a", "fetched", c.fetched, {}}}, idOf, updatedAtOf);
        EXPECT_EQ(shown(merged), QStringList{QString::fromLatin1(c.result)});
    }
}

TEST(MergeNewest, ReplacedKeysKeepTheirPlaceAndNewKeysGoLast)
{
    const QList<Item> current{{"a", "1"}, {"b", "1"}, {"a", "2"}, {"c", "1"}};
    const QList<Item> fetched{{"d", "new"}, {"b", "fetched"}};
    // A later duplicate in the cache replaces the earlier one at the earlier place.
    EXPECT_EQ(shown(mergeNewest<Item>(current, fetched, idOf, {})),
              (QStringList{"a:2", "b:fetched", "c:1", "d:new"}));
    EXPECT_TRUE(mergeNewest<Item>({}, {}, idOf, updatedAtOf).isEmpty());
}

} // namespace
} // namespace qv

#include "packages/common/utils/value_notifier.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

TEST(ValueNotifier, TellsListenersOfChangesOnlyAndInsideTheWrite)
{
    ValueNotifier<int> number(1);
    std::vector<int> seen;
    StreamSubscription first = number.changes().listen([&](const int &value) { seen.push_back(value); });
    StreamSubscription second = number.changes().listen([&](const int &value) { seen.push_back(value * 10); });

    number.setValue(1);
    EXPECT_TRUE(seen.empty());
    number.setValue(2);
    EXPECT_EQ(seen, (std::vector<int>{2, 20}));
    EXPECT_EQ(number.value(), 2);

    first.cancel();
    number.setValue(3);
    EXPECT_EQ(seen, (std::vector<int>{2, 20, 30}));
}

TEST(ValueNotifier, AListenerThatWritesAgainIsToldAfterItReturns)
{
    ValueNotifier<int> number(0);
    std::vector<int> seen;
    StreamSubscription clamp = number.changes().listen([&](const int &value) {
        seen.push_back(value);
        if (value > 5) {
            number.setValue(5);
        }
    });
    number.setValue(9);
    EXPECT_EQ(seen, (std::vector<int>{9, 5}));
    EXPECT_EQ(number.value(), 5);
}

TEST(ValueNotifier, DisposeEndsTheStream)
{
    ValueNotifier<bool> flag(false);
    bool done = false;
    StreamSubscription listener = flag.changes().listen([](const bool &) {}, {}, [&] { done = true; });
    flag.dispose();
    EXPECT_TRUE(done);
    EXPECT_NO_THROW(flag.setValue(false));
    EXPECT_THROW(flag.setValue(true), StateError);
    EXPECT_FALSE(flag.value());
}

} // namespace
} // namespace qv

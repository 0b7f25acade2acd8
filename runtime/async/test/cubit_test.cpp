#include "runtime/async/cubit.h"

#include "runtime/async/async_command_status.h"
#include "runtime/core/error_reporter.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace qv {
namespace {

struct CounterState {
    int count = 0;
    AsyncCommandStatus status = AsyncCommandStatus::initial;
    bool operator==(const CounterState &) const = default;
};

class RecordingObserver final : public CubitObserver {
public:
    void onError(const QString &typeName, std::exception_ptr error) override
    {
        errors << typeName + ": " + describeError(error);
    }
    QStringList errors;
};

class CounterCubit final : public Cubit<CounterState> {
public:
    explicit CounterCubit(CubitObserver *observer) : Cubit(CounterState{}, observer) {}

    void set(int count) { emit(CounterState{count, AsyncCommandStatus::completed}); }
    void fail() { addError(std::make_exception_ptr(std::runtime_error("Load failed."))); }
};

// States without equality are published every time.
struct Tick {
    int value = 0;
};
class TickCubit final : public Cubit<Tick> {
public:
    TickCubit() : Cubit(Tick{}) {}
    void tick(int value) { emit(Tick{value}); }
};

TEST(Cubit, PublishesOnlyStatesThatDifferFromTheCurrentOne)
{
    CounterCubit cubit(nullptr);
    QStringList seen;
    auto subscription = cubit.stream().listen([&](const CounterState &state) { seen << QString::number(state.count); },
                                              {}, [&] { seen << QStringLiteral("done"); });
    cubit.set(1);
    cubit.set(1);
    cubit.set(2);
    EXPECT_EQ(cubit.state().count, 2);
    EXPECT_EQ(cubit.state().status, AsyncCommandStatus::completed);

    test::runTask(cubit.close());
    EXPECT_TRUE(cubit.isClosed());
    EXPECT_EQ(seen, (QStringList{"1", "2", "done"}));

    TickCubit ticks;
    int published = 0;
    auto tickSubscription = ticks.stream().listen([&](const Tick &) { ++published; });
    ticks.tick(1);
    ticks.tick(1);
    EXPECT_EQ(published, 2);
}

TEST(Cubit, ReportsItsFailuresToTheObserverUnderItsOwnTypeName)
{
    RecordingObserver observer;
    CounterCubit cubit(&observer);
    cubit.fail();
    EXPECT_EQ(observer.errors, (QStringList{"CounterCubit: Load failed."}));

    test::runTask(cubit.close());
    EXPECT_THROW(cubit.set(3), StateError);
    EXPECT_EQ(observer.errors.last(), "CounterCubit: Cannot emit new states after calling close.");
    EXPECT_EQ(cubit.state().count, 0);

    CounterCubit unobserved(nullptr);
    EXPECT_NO_THROW(unobserved.fail());
}

} // namespace

namespace features::snippets {
struct Snippet {};
template <typename T>
class ListCubit final : public Cubit<int> {
public:
    ListCubit() : Cubit(0) {}
};
class TextSnippetsCubit final : public Cubit<int> {
public:
    TextSnippetsCubit() : Cubit(0) {}
};
} // namespace features::snippets

TEST(CubitTypeName, IsTheClassNameWithoutItsNamespaces)
{
    const struct {
        const std::type_info &type;
        const char *expected;
    } cases[] = {
        {typeid(features::snippets::TextSnippetsCubit), "TextSnippetsCubit"},
        {typeid(features::snippets::ListCubit<features::snippets::Snippet>), "ListCubit<qv::features::snippets::Snippet>"},
        {typeid(CounterCubit), "CounterCubit"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(detail::unqualifiedTypeName(c.type), c.expected);
    }
}

} // namespace qv

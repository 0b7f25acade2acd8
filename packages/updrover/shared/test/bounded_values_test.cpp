#include "packages/updrover/shared/diagnostic_ring.h"
#include "packages/updrover/shared/enum_text.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/linear_selection.h"
#include "packages/updrover/shared/wrapping_counter.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qv::updrover::shared {
namespace {

TEST(DiagnosticRing, KeepsTheNewestEntriesAndCountsTheDropped)
{
    DiagnosticRing<int> ring;
    for (int i = 1; i <= 85; ++i) {
        ring.record(i);
    }
    ASSERT_EQ(ring.entries().size(), 80u);
    EXPECT_EQ(ring.entries().front(), 6);
    EXPECT_EQ(ring.entries().back(), 85);
    EXPECT_EQ(ring.droppedCount(), 5);

    ring.clear();
    EXPECT_TRUE(ring.entries().empty());
    EXPECT_EQ(ring.droppedCount(), 0);

    for (const std::int64_t capacity : {std::int64_t(0), std::int64_t(-3)}) {
        DiagnosticRing<int> tiny(capacity);
        tiny.record(1);
        tiny.record(2);
        tiny.record(3);
        EXPECT_EQ(tiny.capacity(), 1);
        EXPECT_EQ(std::vector<int>(tiny.entries().begin(), tiny.entries().end()), std::vector<int>{3});
        EXPECT_EQ(tiny.droppedCount(), 2);
    }
}

TEST(WrappingCounter, NeverIssuesZeroAgain)
{
    WrappingCounter counter;
    EXPECT_EQ(counter.current(), 0u);
    EXPECT_EQ(counter.next(), 1u);

    WrappingCounter nearEnd(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(nearEnd.next(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(nearEnd.next(), 1u);
    EXPECT_EQ(nearEnd.next(), 2u);
}

TEST(SelectInOnePass, GivesADefinedAnswerForAnIntransitiveComparison)
{
    // Rock (0) beats scissors (2), scissors beats paper (1), paper beats rock: no order
    // exists, yet one pass still names one element.
    const auto beats = [](int a, int b) { return (a == 0 && b == 2) || (a == 2 && b == 1) || (a == 1 && b == 0); };
    const std::vector<int> throws{0, 1, 2};
    EXPECT_EQ(*selectInOnePass(throws.begin(), throws.end(), beats), 2);
    const std::vector<int> other{2, 1, 0};
    EXPECT_EQ(*selectInOnePass(other.begin(), other.end(), beats), 0);

    const std::vector<std::pair<int, char>> tied{{3, 'a'}, {5, 'b'}, {5, 'c'}, {1, 'd'}};
    const auto greater = [](const auto &a, const auto &b) { return a.first > b.first; };
    const auto greaterOrEqual = [](const auto &a, const auto &b) { return a.first >= b.first; };
    EXPECT_EQ(selectInOnePass(tied.begin(), tied.end(), greater)->second, 'b');
    EXPECT_EQ(selectInOnePass(tied.begin(), tied.end(), greaterOrEqual)->second, 'c');

    const std::vector<int> none;
    EXPECT_EQ(selectInOnePass(none.begin(), none.end(), beats), none.end());
}

enum class Sample { first, second };

} // namespace

template <>
struct EnumNames<Sample> {
    static constexpr std::string_view typeName = "Sample";
    static constexpr std::array<std::string_view, 2> names{"first", "Second"};
};

namespace {

TEST(EnumText, NamesTextFormsAndExactLookup)
{
    EXPECT_EQ(enumName(Sample::second), "Second");
    EXPECT_EQ(enumTextForm(Sample::first), "Sample.first");
    EXPECT_EQ(enumFromName<Sample>(u"Second"), Sample::second);
    EXPECT_EQ(enumFromName<Sample>(u"second"), std::nullopt);
    EXPECT_EQ(enumFromName<Sample>(u" first"), std::nullopt);
    EXPECT_EQ(allEnumCases<Sample>(), (std::array<Sample, 2>{Sample::first, Sample::second}));
}

TEST(JsonDocument, KeepsNumberKindsApart)
{
    const Json value = readJsonDocument(QByteArrayView(R"({"i":3,"f":3.0,"e":3e0,"b":true,"n":null,"u":18446744073709551615})"));
    EXPECT_TRUE(value["i"].is_number_integer());
    EXPECT_TRUE(value["f"].is_number_float());
    EXPECT_TRUE(value["e"].is_number_float());
    EXPECT_TRUE(value["b"].is_boolean());
    EXPECT_TRUE(value["n"].is_null());
    EXPECT_EQ(value["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonDocument, RefusesMalformedOversizedAndDeepDocumentsWithItsOwnError)
{
    using Reason = JsonDocumentError::Reason;
    const struct {
        const char *name;
        std::string text;
        Reason reason;
    } cases[] = {
        {"empty", "", Reason::malformed},
        {"lone surrogate escape", R"({"a":"\ud800"})", Reason::malformed},
        {"lone low surrogate escape", R"(["\udc00x"])", Reason::malformed},
        {"invalid UTF-8", "[\"\xFF\"]", Reason::malformed},
        {"overlong UTF-8", "[\"\xC0\xAF\"]", Reason::malformed},
        {"trailing text", "{} {}", Reason::malformed},
        {"number beyond a double", "[1e400]", Reason::malformed},
        {"unterminated", "{\"a\":", Reason::malformed},
        {"too deep", std::string(9, '[') + std::string(9, ']'), Reason::tooDeep},
        {"too deep in objects", R"({"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":1}}}}}}}}})", Reason::tooDeep},
        {"too large", "[" + std::string(200, ' ') + "]", Reason::tooLarge},
    };
    const JsonReadLimits limits{.maximumBytes = 100, .maximumDepth = 8};
    for (const auto &c : cases) {
        try {
            (void)readJsonDocument(QByteArrayView(c.text), limits);
            ADD_FAILURE() << c.name << " was read";
        } catch (const JsonDocumentError &error) {
            EXPECT_EQ(error.reason(), c.reason) << c.name << ": " << error.what();
        }
    }
    // Exactly at the bounds is fine.
    EXPECT_NO_THROW((void)readJsonDocument(QByteArrayView(std::string(8, '[') + std::string(8, ']')), limits));
    EXPECT_NO_THROW((void)readJsonDocument(QByteArrayView("[" + std::string(98, ' ') + "]"), limits));
}

} // namespace
} // namespace qv::updrover::shared

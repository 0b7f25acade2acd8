#include "packages/common/utils/json_syntax_error.h"

#include "runtime/core/json.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(JsonSyntaxErrorText, SaysWhereWithoutRepeatingTheInput)
{
    const struct {
        const char *input;
        const char *expected;
    } cases[] = {
        {R"({"token": "s3cr3t-value)",
         "parse error at line 1, column 24: syntax error while parsing value - invalid string: missing closing "
         "quote"},
        {"s3cr3t", "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
        {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
             "'[', '{', or a literal"},
        {R"({"a" 1})", "parse error at line 1, column 6: syntax error while parsing object separator - unexpected "
                       "number literal; expected ':'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        try {
            const Json parsed = Json::parse(c.input);
            ADD_FAILURE() << parsed.dump();
        } catch (const Json::parse_error &error) {
            const QString text = jsonSyntaxErrorText(error);
            EXPECT_EQ(text.toStdString(), c.expected);
            EXPECT_FALSE(text.contains(QStringLiteral("s3cr3t")));
        }
    }
}

} // namespace
} // namespace qv

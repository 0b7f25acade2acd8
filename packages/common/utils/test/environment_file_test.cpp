#include "packages/common/utils/environment_file.h"

#include "testkit/testkit.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

struct ParseCase {
    const char *name;
    const char *text;
    const char *key;
    std::optional<const char *> value; // absent: the key is not in the table
};

class EnvironmentGrammar : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EnvironmentGrammar, YieldsTheValue)
{
    const ParseCase &c = GetParam();
    const EnvironmentEntries entries = parseEnvironmentText(QString::fromUtf8(c.text));
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto &entry) { return entry.first == QLatin1StringView(c.key); });
    if (!c.value) {
        EXPECT_EQ(found, entries.end()) << "value " << found->second.toStdString();
        return;
    }
    ASSERT_NE(found, entries.end());
    EXPECT_EQ(found->second.toStdString(), std::string(*c.value));
}

const ParseCase kGrammar[] = {
    {"plain", "A=1", "A", "1"},
    {"export_spaces_comment", "  export KEY = some value   # trailing comment", "KEY", "some value"},
    {"export_two_spaces", "export  KEY=v", "KEY", "v"},
    {"export_is_a_keyword_only_before_a_space", "exported_path=/x", "exported_path", "/x"},
    {"whole_line_comment", "# A=1\nB=2", "A", std::nullopt},
    {"hash_without_space_is_a_comment", "A=x#y", "A", "x"},
    {"blank_lines_and_crlf", "\n\r\nA=1\r\n\n", "A", "1"},
    {"line_without_equals_ignored", "JUSTTEXT\nB=2", "JUSTTEXT", std::nullopt},
    {"empty_key_ignored", "=value", "", std::nullopt},
    {"empty_value", "A=", "A", ""},
    {"equals_in_value", "URL=https://h/p?a=b&c=d", "URL", "https://h/p?a=b&c=d"},
    {"key_is_trimmed", "  A  =  1  ", "A", "1"},
    {"double_quoted", "A=\"  spaced  \"", "A", "  spaced  "},
    {"single_quoted", "A='x'", "A", "x"},
    {"hash_inside_quotes_kept", "A=\"x#y\" # note", "A", "x#y"},
    {"hash_before_quote_not_a_comment", "A=x # \"q\"", "A", "x"},
    {"text_after_closing_quote_dropped", "A=\"x\" tail", "A", "x"},
    {"escaped_quote_does_not_close", "A=\"a\\\"b\"", "A", "a\"b"},
    {"double_quoted_newline_escape", "A=\"l1\\nl2\"", "A", "l1\nl2"},
    {"single_quoted_escape_only_quote", "A='it\\'s \\n'", "A", "it's \\n"},
    {"two_double_quotes_kept", "A=\"\"", "A", "\"\""},
    {"two_single_quotes_kept", "A=''", "A", "''"},
    {"two_quotes_with_comment_kept", "A=\"\" # none", "A", "\"\""},
    {"unterminated_quote_is_plain", "A=\"abc", "A", "\"abc"},
    {"first_occurrence_wins", "A=1\nA=2", "A", "1"},
    {"reference_plain", "A=1\nB=$A/x", "B", "1/x"},
    {"reference_braced", "A=1\nB=${A}x", "B", "1x"},
    {"reference_in_double_quotes", "A=1\nB=\"<$A>\"", "B", "<1>"},
    {"reference_in_single_quotes_literal", "A=1\nB='$A'", "B", "$A"},
    {"reference_to_later_key_is_empty", "B=[$A]\nA=1", "B", "[]"},
    {"reference_to_unknown_is_empty", "B=[${NOPE}]", "B", "[]"},
    {"escaped_reference_literal", "A=1\nB=\\$A", "B", "$A"},
    {"reference_uses_first_occurrence", "A=1\nA=2\nB=$A", "B", "1"},
    {"dollar_without_name_kept", "B=5$ and ${", "B", "5$ and ${"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentGrammar, ::testing::ValuesIn(kGrammar),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EnvironmentGrammar, KeepsTheFileOrder)
{
    const EnvironmentEntries entries = parseEnvironmentText(QStringLiteral("B=2\nA=1\nB=3"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, QStringLiteral("B"));
    EXPECT_EQ(entries[1].first, QStringLiteral("A"));
}

class EnvironmentFileLoad : public ::testing::Test {
protected:
    QString write(const char *name, const std::string &content)
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        std::ofstream(path.toStdString(), std::ios::binary) << content;
        return path;
    }

    QTemporaryDir dir;
    EnvironmentFile environment;
};

TEST_F(EnvironmentFileLoad, MissingAndEmptyFilesNameTheFile)
{
    struct Case {
        const char *name;
        std::optional<std::string> content; // absent: no file
        const char *message;
    };
    const Case cases[] = {
        {"missing", std::nullopt, "The environment file assets/env_prd.txt was not found."},
        {"empty", "", "The environment file assets/env_prd.txt is empty."},
        {"blank", " \n\n  \n", "The environment file assets/env_prd.txt is empty."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.content ? write(c.name, *c.content) : dir.filePath(QStringLiteral("absent.txt"));
        try {
            environment.load(path, QStringLiteral("assets/env_prd.txt"));
            ADD_FAILURE() << "no error";
        } catch (const EnvironmentFileError &error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_FALSE(environment.isLoaded());
    }
}

TEST_F(EnvironmentFileLoad, LookupBeforeLoadingIsAnError)
{
    EXPECT_THROW(environment.value(QStringLiteral("AUTH0_DOMAIN")), EnvironmentFileError);
}

TEST_F(EnvironmentFileLoad, LoadingReplacesTheTable)
{
    environment.load(write("first.txt", "\xEF\xBB\xBF" "A=1\nB=2\n"), QStringLiteral("first"));
    EXPECT_EQ(environment.value(QStringLiteral("A")), QStringLiteral("1")) << "a byte-order mark is not part of the key";
    environment.load(write("second.txt", "B=3\n"), QStringLiteral("second"));
    EXPECT_EQ(environment.value(QStringLiteral("A")), std::nullopt);
    EXPECT_EQ(environment.value(QStringLiteral("B")), QStringLiteral("3"));
}

} // namespace
} // namespace qv

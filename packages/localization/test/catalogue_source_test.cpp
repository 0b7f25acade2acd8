// The generator's checks of the locale files.

#include "packages/localization/generator/catalogue_source.h"

#include <gtest/gtest.h>

namespace qv::catgen {
namespace {

TEST(CatalogueSource, EntryForms)
{
    // A bare JSON string is taken literally, so {b} stays text in one piece instead of naming a
    // parameter.
    const Entry plain = parseEntry("k", R"("a {b} c")");
    EXPECT_EQ(plain.kind, Kind::Text);
    ASSERT_EQ(plain.text.size(), 1u);
    EXPECT_EQ(plain.text[0].text, "a {b} c");

    // Doubled braces are escapes: "{{" gives "{", then {x} is the parameter, "}}" and the blank
    // merge into "} ", and {@a.b} is the link, four pieces in all.
    const Entry params = parseEntry("k", R"({"params": ["x"], "text": "{{{x}}} {@a.b}"})");
    EXPECT_EQ(params.kind, Kind::Params);
    ASSERT_EQ(params.text.size(), 4u);
    EXPECT_EQ(params.text[0].text, "{");
    EXPECT_EQ(params.text[1].type, Piece::Param);
    EXPECT_EQ(params.text[2].text, "} ");
    EXPECT_EQ(params.text[3].link, "a.b");

    const Entry plural = parseEntry("k", R"({"params": ["t", "n"], "plural": "n", "forms": {"one": "1 {t}", "other": "{n} {t}"}})");
    EXPECT_EQ(plural.kind, Kind::Plural);
    // n is the second parameter, so the selector is index 1.
    EXPECT_EQ(plural.selector, 1);
    EXPECT_FALSE(plural.zero.has_value());
}

TEST(CatalogueSource, FaultyEntriesAreReported)
{
    // Each row breaks a rule, among them an undeclared placeholder, a lone brace, an empty or
    // repeating parameter list, a plural without other, and a selector that is no parameter.
    const char *faulty[] = {
        R"({"params": ["x"], "text": "{y}"})",
        R"({"text": "{x}"})",
        R"({"params": ["x"], "text": "a } b"})",
        R"({"params": ["x"], "text": "a { b"})",
        R"({"params": [], "text": "a"})",
        R"({"params": ["x", "x"], "text": "{x}"})",
        R"({"params": ["n"], "plural": "n", "forms": {"one": "1"}})",
        R"({"params": ["n"], "plural": "m", "forms": {"other": "n"}})",
        R"({"params": ["n"], "plural": "n", "forms": {"few": "a", "other": "b"}})",
        R"({"params": ["s"], "rich": false, "text": "{s}"})",
        R"({"text": "a", "extra": 1})",
        R"(42)",
    };
    for (const char *entry : faulty) {
        EXPECT_THROW(parseEntry("k", entry), SourceError) << entry;
    }
}

TEST(CatalogueSource, LocalesMustAgreeWithTheBase)
{
    using Files = std::array<std::optional<std::string>, 4>;
    const std::string de = R"({"a.x": "X", "a.p": {"params": ["v"], "text": "{v}"}, "a.l": {"text": "{@a.x}"}})";
    // A locale may leave out keys or be missing altogether; neither is a fault.
    EXPECT_NO_THROW(readSource(Files{de, R"({"a.x": "Y"})", std::nullopt, std::nullopt}));
    // Keys come from de alone, so without that file en's key adds nothing.
    EXPECT_EQ(readSource(Files{std::nullopt, R"({"a.x": "Y"})", std::nullopt, std::nullopt}).keys.size(), 0u);

    const Source unknown = readSource(Files{de, R"({"a.y": "Y"})", std::nullopt, std::nullopt});
    // Index 1 is en; a key that de lacks is set aside, not thrown on.
    EXPECT_EQ(unknown.locales[1].unknownKeys, std::vector<std::string>{"a.y"});

    // The cycle row needs both files: en's a.x quotes a.l, which en lacks, so de's a.l is used and
    // quotes a.x again.
    const std::string faulty[] = {
        R"({"a.p": "plain where de takes parameters"})",
        R"({"a.p": {"params": ["w"], "text": "{w}"}})",
        R"({"a.x": {"text": "{@a.missing}"}})",
        R"({"a.x": {"text": "{@a.l}"}})", // a.l quotes a.x: a cycle
        R"({"a.x": {"text": "{@a.p}"}})", // quotes an entry whose parameter it lacks
        R"({"a.x": "one", "a.x": "two"})",
        R"({"a.x": )",
    };
    for (const std::string &en : faulty) {
        EXPECT_THROW(readSource(Files{de, en, std::nullopt, std::nullopt}), SourceError) << en;
    }
    // The key a cannot hold a text and also be the group around a.b.
    EXPECT_THROW(readSource(Files{R"({"a": "A", "a.b": "B"})", std::nullopt, std::nullopt, std::nullopt}), SourceError);
}

} // namespace
} // namespace qv::catgen

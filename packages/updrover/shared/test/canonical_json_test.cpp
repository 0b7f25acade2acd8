#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/json_document.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

namespace qv::updrover::shared {
namespace {

std::string bytesOf(const Json &value) { return canonicalJsonBytes(value).toStdString(); }

std::string text(const char16_t *utf16) { return jsonStringFromUtf16(QStringView(utf16)); }

TEST(CanonicalJson, OrdersKeysByUtf16CodeUnitsAtEveryDepth)
{
    // UTF-8 byte order would put U+1F600 after U+FFFF; as UTF-16 it is a surrogate pair
    // (D83D DE00) and sorts before U+E000 and U+FFFF.
    Json inner = Json::object();
    for (const char16_t *key : {u"\uFFFF", u"\U0001F600", u"\uE000", u"\u00E9", u"z", u"ab", u"a", u""}) {
        inner[text(key)] = 1;
    }
    Json outer = Json::object();
    outer["b"] = Json::array({inner, Json{{"y", 2}, {"x", 1}}});
    outer["a"] = nullptr;

    const std::string expectedInner =
        "{\"\":1,\"a\":1,\"ab\":1,\"z\":1,\"\u00E9\":1,\"\U0001F600\":1,\"\uE000\":1,\"\uFFFF\":1}";
    EXPECT_EQ(bytesOf(outer), "{\"a\":null,\"b\":[" + expectedInner + ",{\"x\":1,\"y\":2}]}");

    // sortJsonValue gives the same order as a tree, lists kept in place.
    const Json sorted = sortJsonValue(outer);
    std::vector<std::string> keys;
    for (const auto &member : sorted["b"][0].items()) {
        keys.push_back(member.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "ab", "z", text(u"\u00E9"), text(u"\U0001F600"),
                                              text(u"\uE000"), text(u"\uFFFF")}));
    EXPECT_EQ(bytesOf(sorted), bytesOf(outer));
}

struct EscapeCase {
    const char *name;
    QStringView input;
    std::string written;
};

TEST(CanonicalJson, EscapesExactlyTheTableAndWritesEverythingElseRaw)
{
    const EscapeCase cases[] = {
        {"quotation mark", u"\"", "\\\""},
        {"backslash", u"\\", "\\\\"},
        {"backspace", u"\b", "\\b"},
        {"tab", u"\t", "\\t"},
        {"line feed", u"\n", "\\n"},
        {"form feed", u"\f", "\\f"},
        {"carriage return", u"\r", "\\r"},
        {"NUL", QStringView(u"\0", 1), "\\u0000"},
        {"U+0001", u"\x01", "\\u0001"},
        {"U+001F, lower-case hex", u"\x1F", "\\u001f"},
        {"U+000B has no short form", u"\v", "\\u000b"},
        {"solidus", u"/", "/"},
        {"U+007F", u"\x7F", "\x7F"},
        {"accented letter", u"\u00E9", "\u00E9"},
        {"U+2028 stays raw", u"\u2028", "\u2028"},
        {"surrogate pair", u"\U0001F600", "\U0001F600"},
        {"lone high surrogate", u"a\xD800" "b", "a\\ud800b"},
        {"lone low surrogate", u"\xDC00", "\\udc00"},
        {"high surrogate at the end", u"x\xDBFF", "x\\udbff"},
        {"low before high is two lone halves", u"\xDC00\xD800", "\\udc00\\ud800"},
        {"lone low after a pair", u"\U0001F600\xDFFF", "\U0001F600\\udfff"},
    };
    for (const auto &c : cases) {
        const QStringView input = c.input;
        EXPECT_EQ(bytesOf(Json(jsonStringFromUtf16(input))), "\"" + c.written + "\"") << c.name;
        // Keys follow the same table.
        EXPECT_EQ(bytesOf(Json{{jsonStringFromUtf16(input), 0}}), "{\"" + c.written + "\":0}") << c.name;
    }
}

TEST(CanonicalJson, WritesScalarsInTheirPlainForms)
{
    const Json value = {{"neg", -42},
                        {"zero", 0},
                        {"min", std::numeric_limits<std::int64_t>::min()},
                        {"max", std::numeric_limits<std::uint64_t>::max()},
                        {"t", true},
                        {"f", false},
                        {"n", nullptr},
                        {"empty", Json::object()},
                        {"list", Json::array()}};
    EXPECT_EQ(bytesOf(value), "{\"empty\":{},\"f\":false,\"list\":[],\"max\":18446744073709551615,"
                              "\"min\":-9223372036854775808,\"n\":null,\"neg\":-42,\"t\":true,\"zero\":0}");
}

TEST(CanonicalJson, RefusesWhatTheDocumentsNeverHold)
{
    EXPECT_THROW(canonicalJsonBytes(Json{{"length", 3.0}}), CanonicalJsonError);
    EXPECT_THROW(canonicalJsonBytes(Json::binary({1, 2})), CanonicalJsonError);
    EXPECT_THROW(canonicalJsonBytes(Json(std::string("\xFF"))), CanonicalJsonError);
    EXPECT_THROW(canonicalJsonBytes(Json(std::string("\xC0\xAF"))), CanonicalJsonError); // overlong solidus
    // A surrogate pair written as two three-byte halves would give a second byte form
    // of the same text.
    EXPECT_THROW(canonicalJsonBytes(Json(std::string("\xED\xA0\xBD\xED\xB8\x80"))), CanonicalJsonError);
}

TEST(CanonicalJson, DocumentTextsThatDifferOnlyInFormGiveTheSameBytes)
{
    const char *forms[] = {
        R"({"url":"https://feed.example/a/b","name":"caf\u00e9","n":[1,2]})",
        "{ \"n\" : [ 1 , 2 ] ,\n  \"name\" : \"caf\xC3\xA9\", \"url\" : \"https:\\/\\/feed.example\\/a\\/b\" }",
    };
    const std::string expected = "{\"n\":[1,2],\"name\":\"caf\xC3\xA9\",\"url\":\"https://feed.example/a/b\"}";
    for (const char *form : forms) {
        EXPECT_EQ(bytesOf(readJsonDocument(QByteArrayView(form))), expected) << form;
    }
}

TEST(CanonicalJson, DigestIsTheSha256OfTheCanonicalBytes)
{
    EXPECT_EQ(canonicalJsonSha256(Json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    const Json value = {{"b", 1}, {"a", "x"}};
    EXPECT_EQ(canonicalJsonSha256(value), sha256DigestText(QByteArrayView("{\"a\":\"x\",\"b\":1}")));
}

} // namespace
} // namespace qv::updrover::shared

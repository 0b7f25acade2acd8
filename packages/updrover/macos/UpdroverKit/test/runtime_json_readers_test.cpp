#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/runtime_json_readers.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv::updroverkit {
namespace {

// Every member a reader might be asked for, in the forms the documents could hold.
const Json document = updrover::shared::readJsonDocument(QByteArrayView(R"({
  "text": " a ", "empty": "", "blank": " \t\n", "null": null, "number": 3, "true": true,
  "float3": 3.0, "exp3": 3e0, "float35": 3.5, "negative": -7,
  "max": 9223372036854775807, "min": -9223372036854775808, "pastMax": 9223372036854775808,
  "floatMax": 9223372036854775807.0, "floatMin": -9223372036854775808.0, "huge": 1e300, "negZero": -0.0,
  "url": "https://feed.test/release.json", "relative": "release.json", "spaced": "https://feed.test/a b",
  "list": ["x", "", " y "], "mixed": ["x", 1], "object": {"a": 1}
})"));

const Json *member(const char *key) { return runtimeMember(document, key); }

// A reader's value as text, or the message of its refusal.
QString outcome(const std::function<QString()> &read)
{
    try {
        return read();
    } catch (const RuntimeError &error) {
        EXPECT_EQ(error.runtimeOutcome(), RuntimeOutcome::invalidDescriptor);
        return QStringLiteral("! ") + error.errorDescription();
    }
}

QString integer(const char *key)
{
    return outcome([&] {
        const auto value = runtimeOptionalInt64(member(key));
        return value ? QString::number(*value) : QStringLiteral("none");
    });
}

TEST(RuntimeJsonReaders, IntegersAcceptWholeNumbersOfAnyFormWithinInt64)
{
    const struct {
        const char *key;
        QString result;
    } cases[] = {
        {"number", "3"},
        {"float3", "3"},
        {"exp3", "3"},
        {"negative", "-7"},
        {"max", "9223372036854775807"},
        {"min", "-9223372036854775808"},
        {"floatMin", "-9223372036854775808"},
        {"negZero", "0"},
        {"absent", "none"},
        {"float35", "! invalidDescriptor: Expected integer."},
        {"true", "! invalidDescriptor: Expected integer."},
        {"null", "! invalidDescriptor: Expected integer."},
        {"text", "! invalidDescriptor: Expected integer."},
        {"pastMax", "! invalidDescriptor: Expected integer."},
        // 9223372036854775807.0 is the double 2^63, one past the largest integer.
        {"floatMax", "! invalidDescriptor: Expected integer."},
        {"huge", "! invalidDescriptor: Expected integer."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(integer(c.key), c.result) << c.key;
    }
    EXPECT_EQ(outcome([] { return QString::number(runtimeInt(document, "float3")); }), "3");
    EXPECT_EQ(outcome([] { return QString::number(runtimeInt(document, "absent")); }),
              "! invalidDescriptor: Expected integer absent.");
    EXPECT_EQ(outcome([] { return QString::number(runtimeInt(document, "true")); }),
              "! invalidDescriptor: Expected integer.");
}

TEST(RuntimeJsonReaders, StringsUrlsListsAndInstallMetadata)
{
    const auto str = [](const char *key) { return outcome([&] { return runtimeString(document, key); }); };
    const auto strEmpty = [](const char *key) { return outcome([&] { return runtimeStringAllowingEmpty(document, key); }); };
    const auto url = [](const char *key) {
        return outcome([&] { return runtimeAbsoluteURL(document, key).toString(); });
    };
    const auto list = [](const char *key, std::optional<QStringList> fallback = std::nullopt) {
        return outcome([&] { return runtimeStringList(member(key), key, fallback).join(u'|'); });
    };
    const auto flag = [](const char *key) {
        return outcome([&] { return runtimeOptionalBool(member(key), false) ? QStringLiteral("true") : QStringLiteral("false"); });
    };
    const auto optionalText = [](const char *key) {
        return outcome([&] { return runtimeOptionalString(member(key), QStringLiteral("default")); });
    };
    const auto array = [](const char *key) {
        return outcome([&] { return QString::number(runtimeArray(document, key).size()); });
    };

    const struct {
        const char *name;
        QString actual;
        QString expected;
    } cases[] = {
        {"string kept untrimmed", str("text"), " a "},
        {"blank string", str("blank"), "! invalidDescriptor: Expected string blank."},
        {"empty string", str("empty"), "! invalidDescriptor: Expected string empty."},
        {"null string", str("null"), "! invalidDescriptor: Expected string null."},
        {"number as string", str("number"), "! invalidDescriptor: Expected string number."},
        {"absent string", str("packageId"), "! invalidDescriptor: Expected string packageId."},
        {"empty allowed", strEmpty("empty"), ""},
        {"blank allowed", strEmpty("blank"), " \t\n"},
        {"null not allowed as empty", strEmpty("null"), "! invalidDescriptor: Expected string null."},
        {"absolute URL", url("url"), "https://feed.test/release.json"},
        {"relative URL", url("relative"), "! invalidDescriptor: Expected absolute URL relative."},
        {"URL with a raw space", url("spaced"), "! invalidDescriptor: Expected absolute URL spaced."},
        {"URL from a blank string", url("blank"), "! invalidDescriptor: Expected string blank."},
        {"list keeps empty and spaced strings", list("list"), "x|| y "},
        {"list with a number", list("mixed"), "! invalidDescriptor: Expected string entries in list mixed."},
        {"absent list with default", list("absent", QStringList{"d"}), "d"},
        {"absent list without default", list("absent"), "! invalidDescriptor: Expected list absent."},
        {"null list even with default", list("null", QStringList{"d"}), "! invalidDescriptor: Expected list null."},
        {"object as list", list("object"), "! invalidDescriptor: Expected list object."},
        {"array", array("list"), "3"},
        {"array from an object", array("object"), "! invalidDescriptor: Expected array object."},
        {"array from null", array("null"), "! invalidDescriptor: Expected array null."},
        {"boolean", flag("true"), "true"},
        {"absent boolean", flag("absent"), "false"},
        {"number as boolean", flag("number"), "! invalidDescriptor: Expected boolean install metadata."},
        {"null boolean", flag("null"), "! invalidDescriptor: Expected boolean install metadata."},
        {"optional string", optionalText("empty"), ""},
        {"absent optional string", optionalText("absent"), "default"},
        {"null optional string", optionalText("null"), "! invalidDescriptor: Expected string install metadata."},
        {"boolean as optional string", optionalText("true"), "! invalidDescriptor: Expected string install metadata."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

} // namespace
} // namespace qv::updroverkit

#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

namespace qv::updroverkit {

// The signature block of the release index and descriptor, strings kept as received.
// Whether the algorithm and key are acceptable is the signature check's decision.
struct ReleaseSignature {
    QString algorithm;
    QString publicKeyId;
    QString value;

    friend bool operator==(const ReleaseSignature &, const ReleaseSignature &) = default;
};

// The kit's strict field readers. Unlike the app's readers, a member given as null is
// present and of the wrong type, a boolean is never a number and a whole number written
// with a fraction or exponent (3.0, 3e0) is an integer. Every refusal is RuntimeError
// outcome invalidDescriptor naming the key as passed. `map` must be a JSON object.

// The member under `key`, or null when the key is absent (a JSON null member is present).
const Json *runtimeMember(const Json &map, std::string_view key);
// The same for any value: null also when `value` is no JSON object.
const Json *objectMember(const Json &value, std::string_view key);

// A string that is not blank once white space and line breaks are trimmed; returned untrimmed.
QString runtimeString(const Json &map, std::string_view key);
QString runtimeStringAllowingEmpty(const Json &map, std::string_view key);
// A runtimeString that parses as a URL with a scheme.
QUrl runtimeAbsoluteURL(const Json &map, std::string_view key);
// Absent (null pointer): none. A number, not a boolean, whose value is a signed 64-bit integer.
std::optional<std::int64_t> runtimeOptionalInt64(const Json *value);
std::int64_t runtimeInt(const Json &map, std::string_view key);
// The member, which must be a list.
const Json &runtimeArray(const Json &map, std::string_view key);
// A list of strings kept as they are; absent gives `defaultList` when there is one.
QStringList runtimeStringList(const Json *value, std::string_view key,
                              const std::optional<QStringList> &defaultList = std::nullopt);
bool runtimeOptionalBool(const Json *value, bool defaultValue);
QString runtimeOptionalString(const Json *value, const QString &defaultValue);

} // namespace qv::updroverkit

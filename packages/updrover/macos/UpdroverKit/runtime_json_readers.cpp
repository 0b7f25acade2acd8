#include "runtime_json_readers.h"

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "runtime/core/json.h"

#include <cmath>
#include <limits>

namespace qv::updroverkit {

namespace {

[[noreturn]] void refuse(const QString &message)
{
    throw RuntimeError::outcome(RuntimeOutcome::invalidDescriptor, message);
}

QString keyText(std::string_view key) { return QString::fromUtf8(key.data(), qsizetype(key.size())); }

QString stringOf(const Json &value) { return QString::fromStdString(value.get_ref<const std::string &>()); }

} // namespace

const Json *runtimeMember(const Json &map, std::string_view key)
{
    const auto member = map.find(std::string(key));
    return member == map.end() ? nullptr : &*member;
}

const Json *objectMember(const Json &value, std::string_view key)
{
    return value.is_object() ? runtimeMember(value, key) : nullptr;
}

QString runtimeStringAllowingEmpty(const Json &map, std::string_view key)
{
    const Json *member = runtimeMember(map, key);
    if (!member || !member->is_string()) {
        refuse(QStringLiteral("Expected string %1.").arg(keyText(key)));
    }
    return stringOf(*member);
}

QString runtimeString(const Json &map, std::string_view key)
{
    QString text = runtimeStringAllowingEmpty(map, key);
    if (text.trimmed().isEmpty()) {
        refuse(QStringLiteral("Expected string %1.").arg(keyText(key)));
    }
    return text;
}

QUrl runtimeAbsoluteURL(const Json &map, std::string_view key)
{
    const QUrl url(runtimeString(map, key), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        refuse(QStringLiteral("Expected absolute URL %1.").arg(keyText(key)));
    }
    return url;
}

std::optional<std::int64_t> runtimeOptionalInt64(const Json *value)
{
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return std::int64_t(number);
        }
    } else if (value->is_number_float()) {
        // [-2^63, 2^63) holds exactly the doubles whose conversion to int64 is defined.
        const double number = value->get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && number >= -0x1p63 && number < 0x1p63) {
            return std::int64_t(number);
        }
    }
    refuse(QStringLiteral("Expected integer."));
}

std::int64_t runtimeInt(const Json &map, std::string_view key)
{
    const auto number = runtimeOptionalInt64(runtimeMember(map, key));
    if (!number) {
        refuse(QStringLiteral("Expected integer %1.").arg(keyText(key)));
    }
    return *number;
}

const Json &runtimeArray(const Json &map, std::string_view key)
{
    const Json *member = runtimeMember(map, key);
    if (!member || !member->is_array()) {
        refuse(QStringLiteral("Expected array %1.").arg(keyText(key)));
    }
    return *member;
}

QStringList runtimeStringList(const Json *value, std::string_view key, const std::optional<QStringList> &defaultList)
{
    if (!value && defaultList) {
        return *defaultList;
    }
    if (!value || !value->is_array()) {
        refuse(QStringLiteral("Expected list %1.").arg(keyText(key)));
    }
    QStringList list;
    list.reserve(qsizetype(value->size()));
    for (const Json &element : *value) {
        if (!element.is_string()) {
            refuse(QStringLiteral("Expected string entries in list %1.").arg(keyText(key)));
        }
        list.append(stringOf(element));
    }
    return list;
}

bool runtimeOptionalBool(const Json *value, bool defaultValue)
{
    if (!value) {
        return defaultValue;
    }
    if (!value->is_boolean()) {
        refuse(QStringLiteral("Expected boolean install metadata."));
    }
    return value->get<bool>();
}

QString runtimeOptionalString(const Json *value, const QString &defaultValue)
{
    if (!value) {
        return defaultValue;
    }
    if (!value->is_string()) {
        refuse(QStringLiteral("Expected string install metadata."));
    }
    return stringOf(*value);
}

} // namespace qv::updroverkit

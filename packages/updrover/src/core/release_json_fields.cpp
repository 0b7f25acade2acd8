#include "release_json_fields.h"

#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/src/core/update_errors.h"

#include <limits>

namespace qv::updrover::detail {

ReleaseJsonFields::ReleaseJsonFields(const Json &object, QString document, QString path)
    : _object(object), _document(std::move(document)), _path(std::move(path))
{
}

const Json *ReleaseJsonFields::member(const char *key) const
{
    const auto found = _object.find(key);
    return found == _object.end() || found->is_null() ? nullptr : &*found;
}

std::optional<QString> ReleaseJsonFields::string(const char *key) const
{
    const Json *value = member(key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        malformed(key, "a string");
    }
    return textOf(*value);
}

std::optional<std::int64_t> ReleaseJsonFields::integer(const char *key) const
{
    const Json *value = member(key);
    if (!value) {
        return std::nullopt;
    }
    const auto number = jsonInteger(*value);
    if (!number) {
        malformed(key, "an integer");
    }
    return number;
}

std::optional<bool> ReleaseJsonFields::boolean(const char *key) const
{
    const Json *value = member(key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        malformed(key, "a boolean");
    }
    return value->get<bool>();
}

const Json *ReleaseJsonFields::object(const char *key) const
{
    const Json *value = member(key);
    if (value && !value->is_object()) {
        malformed(key, "an object");
    }
    return value;
}

const Json *ReleaseJsonFields::list(const char *key) const
{
    const Json *value = member(key);
    if (value && !value->is_array()) {
        malformed(key, "a list");
    }
    return value;
}

void ReleaseJsonFields::malformed(const char *key, const char *expected) const
{
    throw UpdateFormatError(QStringLiteral("%1 %2%3 must be %4.")
                                .arg(_document, _path, QLatin1StringView(key), QLatin1StringView(expected)));
}

std::optional<std::int64_t> jsonInteger(const Json &value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return std::int64_t(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

Json jsonText(const QString &text)
{
    return shared::jsonStringFromUtf16(text);
}

QString textOf(const Json &string)
{
    return QString::fromStdString(string.get_ref<const std::string &>());
}

} // namespace qv::updrover::detail

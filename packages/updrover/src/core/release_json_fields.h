#pragma once

#include "runtime/core/json.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace qv::updrover::detail {

// The app's reading of one object of a release document: an absent member and a null
// one are the same, and a member of another JSON type than the format names makes the
// document malformed (UpdateFormatError "{document} {path}{key} must be {type}.").
// Integers must be JSON integers: 3.0 is not one.
class ReleaseJsonFields {
public:
    ReleaseJsonFields(const Json &object, QString document, QString path = {});

    // The member, or nullptr when it is absent or null.
    const Json *member(const char *key) const;

    std::optional<QString> string(const char *key) const;
    std::optional<std::int64_t> integer(const char *key) const;
    std::optional<bool> boolean(const char *key) const;
    // The member when it is an object.
    const Json *object(const char *key) const;
    // The member when it is a list.
    const Json *list(const char *key) const;

    [[noreturn]] void malformed(const char *key, const char *expected) const;

private:
    const Json &_object;
    QString _document;
    QString _path;
};

// A JSON integer that fits 64 bits; none for anything else (3.0, true, 2^63).
std::optional<std::int64_t> jsonInteger(const Json &value);

// A model string as a JSON string, lone surrogates kept for the canonical writer.
Json jsonText(const QString &text);

QString textOf(const Json &string);

} // namespace qv::updrover::detail

#pragma once

#include "runtime/core/error.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <string>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

namespace qv::updrover::shared {

// A tree the canonical writer cannot write: a fractional number, binary data, or a
// string that is neither UTF-8 nor an unpaired surrogate in its three-byte form.
class CanonicalJsonError : public Error {
public:
    using Error::Error;
};

// The text of a JSON string for a model field. Unlike QString::toUtf8, an unpaired
// surrogate survives (in its three-byte form), so the canonical writer can escape it
// as the signer did instead of silently signing U+FFFD.
std::string jsonStringFromUtf16(QStringView text);

// The same tree with the keys of every object in ascending UTF-16 code-unit order
// (a key that is a prefix of another first); lists and scalars unchanged.
Json sortJsonValue(const Json &value);

// The bytes that release signatures cover and stage digests hash: keys sorted at every
// depth as sortJsonValue does, no white space, the fixed escape table, integers in
// plain decimal, UTF-8 without byte-order mark. CanonicalJsonError for what the
// documents never hold (fractional numbers, binary values, malformed text).
QByteArray canonicalJsonBytes(const Json &value);

// The SHA-256 digest text of canonicalJsonBytes(value).
QString canonicalJsonSha256(const Json &value);

} // namespace qv::updrover::shared

#pragma once

#include "runtime/core/error.h"

#include <nlohmann/json_fwd.hpp>

#include <QString>

namespace qv {

using Json = nlohmann::ordered_json;

// The token answer lacks a string where one must be.
class EphemeralTokenFormatError : public Error {
public:
    explicit EphemeralTokenFormatError(const char *key);
};

// A short-lived access token for the speech service and the address to use it at.
// The token is a credential: it stays in memory and never reaches a log.
struct EphemeralToken {
    QString token;
    QString wsUrl;

    // From {"token": string, "ws_url": string}; EphemeralTokenFormatError when either
    // is absent or not a string (or the value is no object).
    static EphemeralToken fromJson(const Json &json);

    friend bool operator==(const EphemeralToken &, const EphemeralToken &) = default;
};

} // namespace qv

#include "packages/common/services_api/ephemeral_token.h"

#include "runtime/core/json.h"

namespace qv {

namespace {

QString requiredString(const Json &json, const char *key)
{
    if (!json.is_object()) {
        throw EphemeralTokenFormatError(key);
    }
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) {
        throw EphemeralTokenFormatError(key);
    }
    return fromStd(found->get<std::string>());
}

} // namespace

EphemeralTokenFormatError::EphemeralTokenFormatError(const char *key)
    : Error(std::string("The realtime token answer has no string \"") + key + "\".")
{
}

EphemeralToken EphemeralToken::fromJson(const Json &json)
{
    EphemeralToken token;
    token.token = requiredString(json, "token");
    token.wsUrl = requiredString(json, "ws_url");
    return token;
}

} // namespace qv

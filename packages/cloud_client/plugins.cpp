#include "packages/cloud_client/plugins.h"

#include "runtime/core/json.h"

namespace qv::cloud {

namespace {

// The text at `pointer` inside `section`; ConfigurationError naming `what` when absent.
QString requireText(const Json &section, const std::string &pointer, const std::string &what)
{
    const Json::json_pointer at(pointer);
    if (!section.contains(at) || !section.at(at).is_string() || section.at(at).get<std::string>().empty()) {
        throw ConfigurationError("The cloud client configuration lacks " + what + ".");
    }
    return fromStd(section.at(at).get<std::string>());
}

} // namespace

void CognitoAuthPlugin::configure(const Json &section)
{
    _identityPool.id = requireText(section, "/CredentialsProvider/CognitoIdentity/Default/PoolId", "the identity pool id");
    _identityPool.region =
        requireText(section, "/CredentialsProvider/CognitoIdentity/Default/Region", "the identity pool's region");
    _userPool.id = requireText(section, "/CognitoUserPool/Default/PoolId", "the user pool id");
    _userPool.region = requireText(section, "/CognitoUserPool/Default/Region", "the user pool's region");
    _userPoolClientId = requireText(section, "/CognitoUserPool/Default/AppClientId", "the user pool's app client id");
}

void S3StoragePlugin::configure(const Json &section)
{
    _bucket = requireText(section, "/bucket", "the storage bucket");
    _region = requireText(section, "/region", "the storage region");
}

void ApiPlugin::configure(const Json &section)
{
    std::vector<ApiEndpoint> endpoints;
    for (const auto &[name, entry] : section.items()) {
        const std::string what = "the API " + name + "'s ";
        ApiEndpoint endpoint;
        endpoint.name = fromStd(name);
        const QString type = requireText(entry, "/endpointType", what + "endpoint type");
        if (type == u"REST") {
            endpoint.type = EndpointType::Rest;
        } else if (type == u"GraphQL") {
            endpoint.type = EndpointType::GraphQL;
        } else {
            throw ConfigurationError("The cloud client configuration names an unknown endpoint type for the API " + name + ".");
        }
        endpoint.url = QUrl(requireText(entry, "/endpoint", what + "endpoint"), QUrl::StrictMode);
        if (!endpoint.url.isValid() || (endpoint.url.scheme() != u"https" && endpoint.url.scheme() != u"http")) {
            throw ConfigurationError("The cloud client configuration has no http(s) endpoint for the API " + name + ".");
        }
        endpoint.region = requireText(entry, "/region", what + "region");
        endpoint.authorizationType = requireText(entry, "/authorizationType", what + "authorization type");
        endpoints.push_back(std::move(endpoint));
    }
    if (endpoints.empty()) {
        throw ConfigurationError("The cloud client configuration names no API.");
    }
    _endpoints = std::move(endpoints);
}

std::optional<ApiEndpoint> ApiPlugin::endpoint(EndpointType type) const
{
    for (const ApiEndpoint &endpoint : _endpoints) {
        if (endpoint.type == type) {
            return endpoint;
        }
    }
    return std::nullopt;
}

} // namespace qv::cloud

#include "packages/cloud_client/api/graphql_api.h"

#include "runtime/core/json.h"

namespace qv::cloud {

RawGraphQLResponse readGraphQLAnswer(const Json &answer, const QString &decodePath)
{
    RawGraphQLResponse response;
    if (!answer.is_object()) {
        return response;
    }
    if (const auto errors = answer.find("errors"); errors != answer.end() && errors->is_array()) {
        for (const Json &error : *errors) {
            GraphQLResponseError entry;
            if (error.is_object()) {
                if (const auto message = error.find("message"); message != error.end() && message->is_string()) {
                    entry.message = fromStd(message->get<std::string>());
                }
                if (const auto type = error.find("errorType"); type != error.end() && type->is_string()) {
                    entry.errorType = fromStd(type->get<std::string>());
                }
            } else if (error.is_string()) {
                entry.message = fromStd(error.get<std::string>());
            }
            response.errors.push_back(std::move(entry));
        }
    }
    if (const auto data = answer.find("data"); data != answer.end() && data->is_object()) {
        if (const auto value = data->find(toStd(decodePath)); value != data->end() && !value->is_null()) {
            response.data = std::make_shared<const Json>(*value);
        }
    }
    return response;
}

} // namespace qv::cloud

#pragma once

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/api/graphql_request.h"

#include <vector>

namespace qv {

// The server answered with GraphQL errors. The message joins their messages with "; "
// in the order given ("GraphQL request failed." without any); there is no recovery
// suggestion.
class GraphQLResponseException : public cloud::ApiOperationException {
public:
    explicit GraphQLResponseException(std::vector<cloud::GraphQLResponseError> errors);

    const std::vector<cloud::GraphQLResponseError> &errors() const { return _errors; }

private:
    std::vector<cloud::GraphQLResponseError> _errors;
};

} // namespace qv

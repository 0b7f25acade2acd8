#pragma once

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/api/graphql_request.h"
#include "runtime/core/echoing_error.h"

#include <vector>

namespace qv {

// The server answered with GraphQL errors. The message joins their messages with "; "
// in the order given ("GraphQL request failed." without any); there is no recovery
// suggestion.
// The server's messages may quote the values sent: logs and reports get the error
// types only.
class GraphQLResponseException : public cloud::ApiOperationException, public EchoingError {
public:
    explicit GraphQLResponseException(std::vector<cloud::GraphQLResponseError> errors);

    std::string kind() const override;

    const std::vector<cloud::GraphQLResponseError> &errors() const { return _errors; }

private:
    std::vector<cloud::GraphQLResponseError> _errors;
};

} // namespace qv

#include "packages/common/services_graphql/graphql_response_exception.h"

#include <QStringList>

namespace qv {

namespace {

QString joinedMessages(const std::vector<cloud::GraphQLResponseError> &errors)
{
    if (errors.empty()) {
        return QStringLiteral("GraphQL request failed.");
    }
    QStringList messages;
    for (const cloud::GraphQLResponseError &error : errors) {
        messages << error.message;
    }
    return messages.join(QStringLiteral("; "));
}

} // namespace

GraphQLResponseException::GraphQLResponseException(std::vector<cloud::GraphQLResponseError> errors)
    : cloud::ApiOperationException(joinedMessages(errors)), _errors(std::move(errors))
{
}

} // namespace qv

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

std::string GraphQLResponseException::kind() const
{
    QStringList types;
    for (const cloud::GraphQLResponseError &error : _errors) {
        types << error.errorType.value_or(QStringLiteral("unnamed")).left(100);
    }
    return QStringLiteral("The GraphQL API refused the request (%1 error(s): %2).")
        .arg(_errors.size())
        .arg(types.join(QStringLiteral(", ")))
        .toStdString();
}

GraphQLResponseException::GraphQLResponseException(std::vector<cloud::GraphQLResponseError> errors)
    : cloud::ApiOperationException(joinedMessages(errors)), _errors(std::move(errors))
{
}

} // namespace qv

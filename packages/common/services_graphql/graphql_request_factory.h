#pragma once

// The app's own request builder: list queries over a secondary index, with filters, and
// subscriptions with a chosen selection set: the requests the cloud client's model
// builders lack. Included by sources only (it brings in the JSON header).
#include "packages/cloud_client/api/graphql_request.h"
#include "packages/common/services_graphql/query_predicate.h"
#include "runtime/core/json.h"

#include <QString>

#include <optional>

namespace qv {

class ModelProvider;
struct RecordSchema;

enum class GraphQLRequestOperation { get, list, listWithIndex, create, update, delete_, onCreate, onUpdate, onDelete };

// The two texts of one document: the variable declarations after the operation name and
// the arguments after the field name; either may be empty.
struct DocumentInputs {
    QString declarations;
    QString arguments;
};

class GraphQLRequestFactory {
public:
    // A request for `operation` over the model: list operations select "items { ... }
    // nextToken", subscriptions select `selectionSet` (the schema's own fields when absent).
    // ApiOperationException for operations it does not build (create, update, delete).
    static cloud::GraphQLRequestBase buildRequest(const ModelProvider &provider, const QString &modelName,
                                                  cloud::GraphQLRequestType type, GraphQLRequestOperation operation,
                                                  const Json &variables,
                                                  const std::optional<QString> &selectionSet = std::nullopt);

    // The paged list query `queryName` over the index `indexName`, whose first field takes
    // `partitionValue`. ApiOperationException when the schema lacks the index.
    static cloud::GraphQLRequestBase buildRequestForSecondaryIndex(const ModelProvider &provider,
                                                                   const QString &modelName, const QString &queryName,
                                                                   const QString &indexName,
                                                                   const QString &partitionValue,
                                                                   const std::optional<QString> &sortDirection,
                                                                   Json variables);

    // {"filter": filter or null, "limit": limit, "nextToken": token or null}
    static Json buildVariablesForListRequest(int limit, const std::optional<QString> &nextToken, Json filter);

    // null without a predicate; {field: {expression: value}} for a single-field predicate.
    static Json queryPredicateToGraphQLFilter(const std::optional<QueryPredicate> &predicate, const QString &modelName);

private:
    static DocumentInputs _buildDocumentInputs(const RecordSchema &schema, GraphQLRequestOperation operation,
                                               const Json &variables, const QString &indexName = QString(),
                                               const QString &queryFieldType = QStringLiteral("ID!"));
    static QString _capitalize(const QString &text);
    static QString _lowerCaseFirstCharacter(const QString &text);
    static QString _getGraphQLFilterExpression(QueryComparison comparison);
};

} // namespace qv

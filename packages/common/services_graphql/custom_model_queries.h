#pragma once

#include "packages/cloud_client/api/graphql_request.h"
#include "packages/common/models/model_type.h"
#include "packages/common/services_graphql/query_predicate.h"

#include <QString>

#include <optional>

namespace qv {

class ModelProvider;

// The optional parts of a list query over an index.
struct ListByIndexOptions {
    std::optional<QString> sortDirection{}; // "ASC" or "DESC"; the server's order when absent
    std::optional<QueryPredicate> where{};
};

// Builds the paged list queries over a secondary index.
class ModelQueriesFactory {
public:
    // Query `queryName` over the index `indexName`, `limit` records a page, for the records
    // whose partition field (the index's first field) is `partitionValue`. Throws
    // ApiOperationException (index not in the schema, a filter it cannot express) before
    // anything is sent.
    template <typename T>
    static cloud::GraphQLRequest<cloud::PaginatedResult<T>> listByIndex(const ModelProvider &provider,
                                                                        const ModelTypeToken<T> &modelType,
                                                                        const QString &queryName,
                                                                        const QString &indexName, int limit,
                                                                        const QString &partitionValue,
                                                                        const ListByIndexOptions &options = {});
};

// The app's entry to the list queries: the dictation history ("dictationsByOwner") and
// the report templates ("reportTemplateEntitiesByOwner").
class CustomModelQueries {
public:
    template <typename T>
    static cloud::GraphQLRequest<cloud::PaginatedResult<T>> listByIndex(const ModelProvider &provider,
                                                                        const ModelTypeToken<T> &modelType,
                                                                        const QString &queryName,
                                                                        const QString &indexName, int limit,
                                                                        const QString &partitionValue,
                                                                        const ListByIndexOptions &options = {})
    {
        return ModelQueriesFactory::listByIndex(provider, modelType, queryName, indexName, limit, partitionValue,
                                                options);
    }
};

// Change subscriptions that select only `selectionSet`: "subscription onUpdateX { onUpdateX
// { <selectionSet> } }", without variables.
class CustomModelSubscriptions {
public:
    template <typename T>
    static cloud::GraphQLRequest<T> onCreate(const ModelProvider &provider, const ModelTypeToken<T> &modelType,
                                             const QString &selectionSet);
    template <typename T>
    static cloud::GraphQLRequest<T> onUpdate(const ModelProvider &provider, const ModelTypeToken<T> &modelType,
                                             const QString &selectionSet);
    template <typename T>
    static cloud::GraphQLRequest<T> onDelete(const ModelProvider &provider, const ModelTypeToken<T> &modelType,
                                             const QString &selectionSet);
};

} // namespace qv

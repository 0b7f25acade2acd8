#include "packages/common/services_graphql/custom_model_queries.h"

#include "packages/common/models/dictation_transcript_entity.h"
#include "packages/common/models/report_template_entity.h"
#include "packages/common/models/user_settings_entity.h"
#include "packages/common/services_graphql/graphql_request_factory.h"

namespace qv {

namespace {

template <typename T>
T decodeSubscriptionEvent(const Json &value, const cloud::GraphQLRequest<T> &)
{
    return T::fromJson(value);
}

template <typename T>
cloud::GraphQLRequest<T> subscription(const ModelProvider &provider, const ModelTypeToken<T> &modelType,
                                      GraphQLRequestOperation operation, const QString &selectionSet)
{
    return cloud::GraphQLRequest<T>(
        GraphQLRequestFactory::buildRequest(provider, modelType.modelName(), cloud::GraphQLRequestType::subscription,
                                            operation, Json::object(), selectionSet),
        &decodeSubscriptionEvent<T>);
}

} // namespace

template <typename T>
cloud::GraphQLRequest<cloud::PaginatedResult<T>> ModelQueriesFactory::listByIndex(const ModelProvider &provider,
                                                                                  const ModelTypeToken<T> &modelType,
                                                                                  const QString &queryName,
                                                                                  const QString &indexName, int limit,
                                                                                  const QString &partitionValue,
                                                                                  const ListByIndexOptions &options)
{
    Json filter = GraphQLRequestFactory::queryPredicateToGraphQLFilter(options.where, modelType.modelName());
    Json variables = GraphQLRequestFactory::buildVariablesForListRequest(limit, std::nullopt, std::move(filter));
    return cloud::GraphQLRequest<cloud::PaginatedResult<T>>(
        GraphQLRequestFactory::buildRequestForSecondaryIndex(provider, modelType.modelName(), queryName, indexName,
                                                             partitionValue, options.sortDirection,
                                                             std::move(variables)),
        &cloud::decodePaginatedResult<T>);
}

template <typename T>
cloud::GraphQLRequest<T> CustomModelSubscriptions::onCreate(const ModelProvider &provider,
                                                            const ModelTypeToken<T> &modelType,
                                                            const QString &selectionSet)
{
    return subscription(provider, modelType, GraphQLRequestOperation::onCreate, selectionSet);
}

template <typename T>
cloud::GraphQLRequest<T> CustomModelSubscriptions::onUpdate(const ModelProvider &provider,
                                                            const ModelTypeToken<T> &modelType,
                                                            const QString &selectionSet)
{
    return subscription(provider, modelType, GraphQLRequestOperation::onUpdate, selectionSet);
}

template <typename T>
cloud::GraphQLRequest<T> CustomModelSubscriptions::onDelete(const ModelProvider &provider,
                                                            const ModelTypeToken<T> &modelType,
                                                            const QString &selectionSet)
{
    return subscription(provider, modelType, GraphQLRequestOperation::onDelete, selectionSet);
}

// The models the app reads and writes.
#define QV_INSTANTIATE_CUSTOM_MODEL_REQUESTS(T)                                                                        \
    template cloud::GraphQLRequest<cloud::PaginatedResult<T>> ModelQueriesFactory::listByIndex<T>(                     \
        const ModelProvider &, const ModelTypeToken<T> &, const QString &, const QString &, int, const QString &,      \
        const ListByIndexOptions &);                                                                                   \
    template cloud::GraphQLRequest<T> CustomModelSubscriptions::onCreate<T>(const ModelProvider &,                     \
                                                                            const ModelTypeToken<T> &, const QString &); \
    template cloud::GraphQLRequest<T> CustomModelSubscriptions::onUpdate<T>(const ModelProvider &,                     \
                                                                            const ModelTypeToken<T> &, const QString &); \
    template cloud::GraphQLRequest<T> CustomModelSubscriptions::onDelete<T>(const ModelProvider &,                     \
                                                                            const ModelTypeToken<T> &, const QString &);

QV_INSTANTIATE_CUSTOM_MODEL_REQUESTS(UserSettingsEntity)
QV_INSTANTIATE_CUSTOM_MODEL_REQUESTS(DictationTranscriptEntity)
QV_INSTANTIATE_CUSTOM_MODEL_REQUESTS(ReportTemplateEntity)

#undef QV_INSTANTIATE_CUSTOM_MODEL_REQUESTS

} // namespace qv

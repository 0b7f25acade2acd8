#pragma once

// The cloud client's request builders for single records: the get-by-key query and the
// create and update mutations, built from the record's schema. Included by sources
// only (it brings in the JSON header).
#include "packages/cloud_client/api/graphql_request.h"
#include "packages/common/models/catalogue/record_schema.h"
#include "packages/common/models/model_type.h"
#include "runtime/core/json.h"

#include <QString>

namespace qv {
class ModelProvider;
}

namespace qv::cloud {

// The schema of the model `modelName`; ApiOperationException for a name the provider lacks.
const RecordSchema &modelSchema(const ModelProvider &provider, const QString &modelName);

// The fields a document selects for `schema`: each field by name, embedded records with
// their own fields in braces, then the owner field of every owner rule. A list operation
// wraps them as "items { ... } nextToken".
QString graphQLSelectionSet(const ModelProvider &provider, const RecordSchema &schema, bool listOperation);

// `value` as a GraphQL string literal: in double quotes, with the quote, the backslash and
// the control characters escaped, so a value can never end the literal early. Any other
// character is written as it is.
QString graphQLStringLiteral(const QString &value);

// "kind name<declarations> { name<arguments> { selection } }"
QString graphQLDocument(GraphQLRequestType type, const QString &operationName, const QString &declarations,
                        const QString &arguments, const QString &selectionSet);

namespace model_requests {
GraphQLRequestBase get(const ModelProvider &provider, const QString &modelName, const ModelKey &key);
GraphQLRequestBase create(const ModelProvider &provider, const QString &modelName, const Json &modelJson);
GraphQLRequestBase update(const ModelProvider &provider, const QString &modelName, const Json &modelJson);
} // namespace model_requests

template <typename M>
M decodeModel(const Json &value, const GraphQLRequest<M> &)
{
    return M::fromJson(value);
}

class ModelQueries {
public:
    // The record of `modelType` with that key.
    template <typename M>
    static GraphQLRequest<M> get(const ModelProvider &provider, const ModelTypeToken<M> &modelType, const ModelKey &key)
    {
        return GraphQLRequest<M>(model_requests::get(provider, modelType.modelName(), key), &decodeModel<M>);
    }
};

class ModelMutations {
public:
    template <typename M>
    static GraphQLRequest<M> create(const ModelProvider &provider, const M &model)
    {
        return GraphQLRequest<M>(model_requests::create(provider, QString::fromLatin1(M::typeName), model.toJson()),
                                 &decodeModel<M>);
    }

    template <typename M>
    static GraphQLRequest<M> update(const ModelProvider &provider, const M &model)
    {
        return GraphQLRequest<M>(model_requests::update(provider, QString::fromLatin1(M::typeName), model.toJson()),
                                 &decodeModel<M>);
    }
};

} // namespace qv::cloud

#include "packages/common/services_graphql/graphql_request_factory.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/api/model_request_builders.h"
#include "packages/common/models/catalogue/model_provider.h"

#include <QStringList>

namespace qv {

namespace {

cloud::ApiOperationException unsupportedOperation()
{
    return cloud::ApiOperationException(QStringLiteral("GraphQL Request Operation is currently unsupported"),
                                        QStringLiteral("please use a supported GraphQL operation"));
}

bool isSubscription(GraphQLRequestOperation operation)
{
    return operation == GraphQLRequestOperation::onCreate || operation == GraphQLRequestOperation::onUpdate
           || operation == GraphQLRequestOperation::onDelete;
}

QString operationText(GraphQLRequestOperation operation)
{
    switch (operation) {
    case GraphQLRequestOperation::get: return QStringLiteral("get");
    case GraphQLRequestOperation::list: return QStringLiteral("list");
    case GraphQLRequestOperation::listWithIndex: return QStringLiteral("listWithIndex");
    case GraphQLRequestOperation::create: return QStringLiteral("create");
    case GraphQLRequestOperation::update: return QStringLiteral("update");
    case GraphQLRequestOperation::delete_: return QStringLiteral("delete");
    case GraphQLRequestOperation::onCreate: return QStringLiteral("onCreate");
    case GraphQLRequestOperation::onUpdate: return QStringLiteral("onUpdate");
    case GraphQLRequestOperation::onDelete: return QStringLiteral("onDelete");
    }
    return QString();
}

Json queryValueJson(const QueryValue &value)
{
    return std::visit(
        [](const auto &v) -> Json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, QString>) {
                return toStd(v);
            } else {
                return Json(v);
            }
        },
        value);
}

QString wrapped(const QStringList &parts)
{
    return QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

} // namespace

cloud::GraphQLRequestBase GraphQLRequestFactory::buildRequest(const ModelProvider &provider, const QString &modelName,
                                                              cloud::GraphQLRequestType type,
                                                              GraphQLRequestOperation operation, const Json &variables,
                                                              const std::optional<QString> &selectionSet)
{
    const RecordSchema &schema = cloud::modelSchema(provider, modelName);
    QString operationName;
    bool listOperation = false;
    switch (operation) {
    case GraphQLRequestOperation::get:
        operationName = QStringLiteral("get") + _capitalize(modelName);
        break;
    case GraphQLRequestOperation::list:
        operationName = QStringLiteral("list") + _capitalize(schema.pluralName);
        listOperation = true;
        break;
    case GraphQLRequestOperation::onCreate:
    case GraphQLRequestOperation::onUpdate:
    case GraphQLRequestOperation::onDelete:
        operationName = operationText(operation) + _capitalize(modelName);
        break;
    default:
        // listWithIndex goes through buildRequestForSecondaryIndex, which knows the index.
        throw unsupportedOperation();
    }
    const DocumentInputs inputs = _buildDocumentInputs(schema, operation, variables);
    const QString selection = isSubscription(operation) && selectionSet
                                  ? *selectionSet
                                  : cloud::graphQLSelectionSet(provider, schema, listOperation);
    return cloud::GraphQLRequestBase(
        cloud::graphQLDocument(type, operationName, inputs.declarations, inputs.arguments, selection),
        std::make_shared<const Json>(variables.is_object() ? variables : Json::object()), operationName);
}

cloud::GraphQLRequestBase GraphQLRequestFactory::buildRequestForSecondaryIndex(
    const ModelProvider &provider, const QString &modelName, const QString &queryName, const QString &indexName,
    const QString &partitionValue, const std::optional<QString> &sortDirection, Json variables)
{
    const RecordSchema &schema = cloud::modelSchema(provider, modelName);
    if (!schema.secondaryIndex(indexName)) {
        throw cloud::ApiOperationException(QStringLiteral("Given secondary index name not found in schema"),
                                           QStringLiteral("please provide a valid index name"));
    }
    variables["queryField"] = toStd(partitionValue);
    variables["sortDirection"] = sortDirection ? Json(toStd(*sortDirection)) : Json(nullptr);

    const DocumentInputs inputs = _buildDocumentInputs(schema, GraphQLRequestOperation::listWithIndex, variables,
                                                       indexName, QStringLiteral("String!"));
    return cloud::GraphQLRequestBase(
        cloud::graphQLDocument(cloud::GraphQLRequestType::query, queryName, inputs.declarations, inputs.arguments,
                               cloud::graphQLSelectionSet(provider, schema, true)),
        std::make_shared<const Json>(std::move(variables)), queryName);
}

Json GraphQLRequestFactory::buildVariablesForListRequest(int limit, const std::optional<QString> &nextToken, Json filter)
{
    return Json{
        {"filter", std::move(filter)},
        {"limit", limit},
        {"nextToken", nextToken ? Json(toStd(*nextToken)) : Json(nullptr)},
    };
}

Json GraphQLRequestFactory::queryPredicateToGraphQLFilter(const std::optional<QueryPredicate> &predicate,
                                                          const QString &modelName)
{
    if (!predicate) {
        return nullptr;
    }
    if (!predicate->isFieldPredicate()) {
        throw cloud::ApiOperationException(QStringLiteral("Unable to translate the QueryPredicate %1 to a GraphQL filter.")
                                               .arg(predicate->toString()));
    }
    QString field = predicate->fieldName();
    // The model's own id may be named through the model: "reportTemplateEntity.id".
    if (field == _lowerCaseFirstCharacter(modelName) + QStringLiteral(".id")) {
        field = QStringLiteral("id");
    }
    const QueryFieldOperator &comparison = predicate->comparison();
    Json value = queryValueJson(comparison.value);
    if (comparison.comparison == QueryComparison::between) {
        value = Json::array({std::move(value), comparison.end ? queryValueJson(*comparison.end) : Json(nullptr)});
    }
    Json partial = Json::object();
    partial[toStd(_getGraphQLFilterExpression(comparison.comparison))] = std::move(value);
    Json filter = Json::object();
    filter[toStd(field)] = std::move(partial);
    return filter;
}

DocumentInputs GraphQLRequestFactory::_buildDocumentInputs(const RecordSchema &schema, GraphQLRequestOperation operation,
                                                           const Json &variables, const QString &indexName,
                                                           const QString &queryFieldType)
{
    const QString modelName = _capitalize(schema.name);
    switch (operation) {
    case GraphQLRequestOperation::get:
        if (schema.primaryKeyIndex()) {
            // Records with a key of their own are read by the cloud client's get query.
            throw unsupportedOperation();
        }
        return {QStringLiteral("($id: ID!)"), QStringLiteral("(id: $id)")};
    case GraphQLRequestOperation::list:
        return {QStringLiteral("($filter: Model%1FilterInput, $limit: Int, $nextToken: String)").arg(modelName),
                QStringLiteral("(filter: $filter, limit: $limit, nextToken: $nextToken)")};
    case GraphQLRequestOperation::listWithIndex: {
        const SchemaIndex *index = schema.secondaryIndex(indexName);
        if (!index || index->fields.isEmpty()) {
            throw cloud::ApiOperationException(QStringLiteral("Unable to get query field property from schema"),
                                               QStringLiteral("please provide a valid query field"));
        }
        const QString queryField = index->fields.front();
        const auto sort = variables.find("sortDirection");
        const bool sorted = sort != variables.end() && !sort->is_null();
        QStringList declarations{QStringLiteral("$filter: Model%1FilterInput").arg(modelName),
                                 QStringLiteral("$limit: Int"), QStringLiteral("$nextToken: String"),
                                 QStringLiteral("$queryField: ") + queryFieldType};
        QStringList arguments{QStringLiteral("filter: $filter"), QStringLiteral("limit: $limit"),
                              QStringLiteral("nextToken: $nextToken"), queryField + QStringLiteral(": $queryField")};
        if (sorted) {
            declarations << QStringLiteral("$sortDirection: ModelSortDirection");
            arguments << QStringLiteral("sortDirection: $sortDirection");
        }
        return {wrapped(declarations), wrapped(arguments)};
    }
    case GraphQLRequestOperation::onCreate:
    case GraphQLRequestOperation::onUpdate:
    case GraphQLRequestOperation::onDelete:
        if (variables.is_object() && variables.contains("filter")) {
            return {QStringLiteral("($filter: ModelSubscription%1FilterInput)").arg(modelName),
                    QStringLiteral("(filter: $filter)")};
        }
        return {};
    default:
        throw unsupportedOperation();
    }
}

QString GraphQLRequestFactory::_capitalize(const QString &text)
{
    return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1);
}

QString GraphQLRequestFactory::_lowerCaseFirstCharacter(const QString &text)
{
    return text.isEmpty() ? text : text.left(1).toLower() + text.mid(1);
}

QString GraphQLRequestFactory::_getGraphQLFilterExpression(QueryComparison comparison)
{
    switch (comparison) {
    case QueryComparison::equal: return QStringLiteral("eq");
    case QueryComparison::notEqual: return QStringLiteral("ne");
    case QueryComparison::lessOrEqual: return QStringLiteral("le");
    case QueryComparison::lessThan: return QStringLiteral("lt");
    case QueryComparison::greaterThan: return QStringLiteral("gt");
    case QueryComparison::greaterOrEqual: return QStringLiteral("ge");
    case QueryComparison::between: return QStringLiteral("between");
    case QueryComparison::contains: return QStringLiteral("contains");
    case QueryComparison::beginsWith: return QStringLiteral("beginsWith");
    case QueryComparison::attributeExists: return QStringLiteral("attributeExists");
    case QueryComparison::notContains: break;
    }
    throw cloud::ApiOperationException(queryComparisonName(comparison)
                                       + QStringLiteral(" does not have a defined GraphQL filter string."));
}

} // namespace qv

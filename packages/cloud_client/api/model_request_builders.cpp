#include "packages/cloud_client/api/model_request_builders.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/common/models/catalogue/model_provider.h"

#include <QStringList>

#include <algorithm>

namespace qv::cloud {

namespace {

QString capitalized(const QString &text)
{
    return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1);
}

// The owner fields of the schema's owner rules, in rule order.
QStringList ownerFields(const RecordSchema &schema)
{
    QStringList fields;
    for (const AuthorizationRule &rule : schema.authorization) {
        if (!rule.ownerField.isEmpty()) {
            fields << rule.ownerField;
        }
    }
    return fields;
}

// The model's JSON form as a mutation input: without the fields the back end keeps
// itself and, for a create, without owner fields that hold nothing (the server fills
// them in from the caller's token).
Json mutationInput(const RecordSchema &schema, const Json &modelJson, bool dropNullOwner)
{
    if (!modelJson.is_object()) {
        throw ApiOperationException(QStringLiteral("The record to send is not a JSON object."));
    }
    Json input = modelJson;
    for (const SchemaField &field : schema.fields) {
        if (field.isReadOnly) {
            input.erase(toStd(field.name));
        }
    }
    if (dropNullOwner) {
        for (const QString &owner : ownerFields(schema)) {
            const auto found = input.find(toStd(owner));
            if (found != input.end() && found->is_null()) {
                input.erase(found);
            }
        }
    }
    return input;
}

GraphQLRequestBase mutation(const ModelProvider &provider, const QString &modelName, const QString &operation,
                            std::shared_ptr<const Json> variables)
{
    const RecordSchema &schema = modelSchema(provider, modelName);
    const QString operationName = operation + modelName;
    const QString declarations = QStringLiteral("($input: %1%2Input!, $condition:  Model%2ConditionInput)")
                                     .arg(capitalized(operation), modelName);
    const QString arguments = QStringLiteral("(input: $input, condition: $condition)");
    return GraphQLRequestBase(graphQLDocument(GraphQLRequestType::mutation, operationName, declarations, arguments,
                                              graphQLSelectionSet(provider, schema, false)),
                              std::move(variables), operationName);
}

} // namespace

const RecordSchema &modelSchema(const ModelProvider &provider, const QString &modelName)
{
    const RecordSchema *schema = provider.schemaNamed(modelName);
    if (!schema) {
        throw ApiOperationException(QStringLiteral("No schema is registered for the model %1.").arg(modelName),
                                    QStringLiteral("Use a model of the catalogue."));
    }
    return *schema;
}

QString graphQLSelectionSet(const ModelProvider &provider, const RecordSchema &schema, bool listOperation)
{
    QStringList parts;
    for (const SchemaField &field : schema.fields) {
        if (field.kind == FieldKind::embedded || field.kind == FieldKind::embeddedList) {
            const RecordSchema &embedded = modelSchema(provider, field.ofType);
            parts << field.name + QStringLiteral(" { ") + graphQLSelectionSet(provider, embedded, false)
                         + QStringLiteral(" }");
        } else {
            parts << field.name;
        }
    }
    // Always selected, also when a field of that name came before: the server checks
    // ownership on it.
    parts << ownerFields(schema);
    const QString fields = parts.join(QLatin1Char(' '));
    if (listOperation) {
        return QStringLiteral("items { ") + fields + QStringLiteral(" } nextToken");
    }
    return fields;
}

QString graphQLStringLiteral(const QString &value)
{
    QString literal;
    literal.reserve(value.size() + 2);
    literal += QLatin1Char('"');
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'"': literal += QStringLiteral("\\\""); break;
        case u'\\': literal += QStringLiteral("\\\\"); break;
        case u'\b': literal += QStringLiteral("\\b"); break;
        case u'\f': literal += QStringLiteral("\\f"); break;
        case u'\n': literal += QStringLiteral("\\n"); break;
        case u'\r': literal += QStringLiteral("\\r"); break;
        case u'\t': literal += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20) {
                literal += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            } else {
                literal += c;
            }
        }
    }
    literal += QLatin1Char('"');
    return literal;
}

QString graphQLDocument(GraphQLRequestType type, const QString &operationName, const QString &declarations,
                        const QString &arguments, const QString &selectionSet)
{
    QString kind;
    switch (type) {
    case GraphQLRequestType::query: kind = QStringLiteral("query"); break;
    case GraphQLRequestType::mutation: kind = QStringLiteral("mutation"); break;
    case GraphQLRequestType::subscription: kind = QStringLiteral("subscription"); break;
    }
    return kind + QLatin1Char(' ') + operationName + declarations + QStringLiteral(" { ") + operationName + arguments
           + QStringLiteral(" { ") + selectionSet + QStringLiteral(" } }");
}

namespace model_requests {

GraphQLRequestBase get(const ModelProvider &provider, const QString &modelName, const ModelKey &key)
{
    const RecordSchema &schema = modelSchema(provider, modelName);
    const QString operationName = QStringLiteral("get") + modelName;
    auto variables = std::make_shared<Json>(Json::object());
    for (const ModelKeyField &field : key) {
        (*variables)[toStd(field.name)] = toStd(field.value);
    }

    QString declarations;
    QString arguments;
    if (const SchemaIndex *primaryKey = schema.primaryKeyIndex()) {
        // The key goes into the document itself, each value as a text literal.
        QStringList parts;
        for (const QString &fieldName : primaryKey->fields) {
            const auto found = std::find_if(key.begin(), key.end(),
                                            [&](const ModelKeyField &candidate) { return candidate.name == fieldName; });
            if (found == key.end()) {
                throw ApiOperationException(
                    QStringLiteral("The key of %1 lacks its field %2.").arg(modelName, fieldName),
                    QStringLiteral("Give every field of the model's primary key."));
            }
            parts << fieldName + QStringLiteral(": ") + graphQLStringLiteral(found->value);
        }
        arguments = QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    } else {
        if (!variables->contains("id")) {
            throw ApiOperationException(QStringLiteral("The key of %1 lacks its field id.").arg(modelName),
                                        QStringLiteral("Give the record's id."));
        }
        declarations = QStringLiteral("($id: ID!)");
        arguments = QStringLiteral("(id: $id)");
    }
    return GraphQLRequestBase(graphQLDocument(GraphQLRequestType::query, operationName, declarations, arguments,
                                              graphQLSelectionSet(provider, schema, false)),
                              std::move(variables), operationName);
}

GraphQLRequestBase create(const ModelProvider &provider, const QString &modelName, const Json &modelJson)
{
    const RecordSchema &schema = modelSchema(provider, modelName);
    auto variables = std::make_shared<const Json>(Json{{"input", mutationInput(schema, modelJson, true)}});
    return mutation(provider, modelName, QStringLiteral("create"), std::move(variables));
}

GraphQLRequestBase update(const ModelProvider &provider, const QString &modelName, const Json &modelJson)
{
    const RecordSchema &schema = modelSchema(provider, modelName);
    auto variables =
        std::make_shared<const Json>(Json{{"input", mutationInput(schema, modelJson, false)}, {"condition", nullptr}});
    return mutation(provider, modelName, QStringLiteral("update"), std::move(variables));
}

} // namespace model_requests

} // namespace qv::cloud

/*
 * Turns the constant rows of the generated catalogue into Qt-based schemas once, at construction,
 * and answers name lookups from them. Models and embedded types take the same path: each row
 * becomes a RecordSchema in row order, with its text converted to QString. Lookups hand out
 * pointers into the two vectors, so a result must not outlive the provider.
 */
#include "packages/common/models/catalogue/model_provider.h"

#include "packages/common/models/catalogue/catalogue_rows.h"

namespace qv {

namespace {

QString toQString(std::string_view text)
{
    // A string_view need not end in a null character, so the length is passed along.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

RecordSchema schemaFromRow(const catalogue::SchemaRow &row)
{
    RecordSchema schema;
    schema.name = toQString(row.name);
    schema.pluralName = toQString(row.pluralName);
    for (const auto &rule : row.authorization) {
        schema.authorization.push_back(AuthorizationRule{
            rule.strategy,
            rule.provider,
            toQString(rule.ownerField),
            toQString(rule.identityClaim),
            {rule.operations.begin(), rule.operations.end()},
        });
    }
    for (const auto &index : row.indexes) {
        SchemaIndex schemaIndex;
        // An unnamed index keeps an empty optional, which is what isPrimaryKey() tests; assigning
        // even an empty string would turn it into a secondary index.
        if (index.hasName)
            schemaIndex.name = toQString(index.name);
        for (std::string_view fieldName : index.fields)
            schemaIndex.fields.append(toQString(fieldName));
        schema.indexes.push_back(std::move(schemaIndex));
    }
    schema.fields.reserve(row.fields.size());
    for (const auto &field : row.fields) {
        schema.fields.push_back(SchemaField{
            toQString(field.name),
            field.kind,
            toQString(field.ofType),
            field.isRequired,
            field.isList,
            field.isReadOnly,
        });
    }
    return schema;
}

std::vector<RecordSchema> schemasFromRows(std::span<const catalogue::SchemaRow> rows)
{
    std::vector<RecordSchema> schemas;
    schemas.reserve(rows.size());
    for (const auto &row : rows)
        schemas.push_back(schemaFromRow(row));
    return schemas;
}

} // namespace

ModelProvider::ModelProvider()
    : _modelSchemas(schemasFromRows(catalogue::modelRows()))
    , _embeddedSchemas(schemasFromRows(catalogue::embeddedRows()))
{
}

const RecordSchema *ModelProvider::schemaNamed(const QString &typeName) const
{
    // Catalogue validation keeps names unique across both lists, so at most one schema can match.
    for (const auto *list : {&_modelSchemas, &_embeddedSchemas}) {
        for (const RecordSchema &schema : *list) {
            if (schema.name == typeName)
                return &schema;
        }
    }
    return nullptr;
}

} // namespace qv

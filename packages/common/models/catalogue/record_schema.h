#pragma once

// Descriptions of the back end's record types: what the GraphQL layer builds its
// documents, selection sets and mutation inputs from.
#include "packages/common/models/catalogue/schema_vocabulary.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace qv {

struct SchemaField {
    QString name;  // also the JSON key and the GraphQL field name
    FieldKind kind = FieldKind::string;
    QString ofType;  // embedded type name, or "string"/"int" for a scalar list
    bool isRequired = false;
    bool isList = false;
    bool isReadOnly = false;  // maintained by the back end, never sent in mutation inputs

    bool operator==(const SchemaField &) const = default;
};

struct AuthorizationRule {
    AuthStrategy strategy = AuthStrategy::owner;
    AuthProvider provider = AuthProvider::oidc;
    QString ownerField;     // empty unless strategy is owner
    QString identityClaim;  // empty unless strategy is owner
    std::vector<ModelOperation> operations;

    bool operator==(const AuthorizationRule &) const = default;
};

struct SchemaIndex {
    std::optional<QString> name;  // absent for the primary key
    QStringList fields;

    bool isPrimaryKey() const { return !name.has_value(); }
    bool operator==(const SchemaIndex &) const = default;
};

struct RecordSchema {
    QString name;
    QString pluralName;
    std::vector<AuthorizationRule> authorization;  // models only
    std::vector<SchemaIndex> indexes;              // models only
    std::vector<SchemaField> fields;               // declaration order

    // nullptr when the type declares no field of that name.
    const SchemaField *field(const QString &fieldName) const;
    // nullptr for embedded types and for models keyed by "id".
    const SchemaIndex *primaryKeyIndex() const;
    // nullptr when no secondary index has that name.
    const SchemaIndex *secondaryIndex(const QString &indexName) const;
};

} // namespace qv

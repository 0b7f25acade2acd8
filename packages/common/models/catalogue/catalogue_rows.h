#pragma once

// Constant rows the generated catalogue tables are made of. Only the generated
// source defines them and only `ModelProvider` reads them.
#include "packages/common/models/catalogue/schema_vocabulary.h"

#include <span>
#include <string_view>

namespace qv::catalogue {

struct FieldRow {
    std::string_view name;
    FieldKind kind;
    std::string_view ofType;
    bool isRequired;
    bool isList;
    bool isReadOnly;
};

struct IndexRow {
    bool hasName;
    std::string_view name;
    std::span<const std::string_view> fields;
};

struct AuthorizationRow {
    AuthStrategy strategy;
    AuthProvider provider;
    std::string_view ownerField;
    std::string_view identityClaim;
    std::span<const ModelOperation> operations;
};

struct SchemaRow {
    std::string_view name;
    std::string_view pluralName;
    std::span<const AuthorizationRow> authorization;
    std::span<const IndexRow> indexes;
    std::span<const FieldRow> fields;
};

// Defined by the generated source, in the catalogue's stated order.
std::span<const SchemaRow> modelRows();
std::span<const SchemaRow> embeddedRows();

} // namespace qv::catalogue

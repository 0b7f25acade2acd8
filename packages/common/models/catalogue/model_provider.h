#pragma once

#include "packages/common/models/catalogue/record_schema.h"

#include <QString>

#include <vector>

namespace qv {

// Hands the GraphQL layer the schema description of every record type of the
// back end: the models and the embedded types, each list in the catalogue's
// fixed order. Built from tables generated from the checked-in catalogue data;
// the owner (the cloud client configuration) keeps one and shares it.
class ModelProvider {
public:
    ModelProvider();

    const std::vector<RecordSchema> &modelSchemas() const { return _modelSchemas; }
    const std::vector<RecordSchema> &embeddedSchemas() const { return _embeddedSchemas; }

    // Models first, then embedded types; exact, case-sensitive match.
    // nullptr for an unknown name, which the asking operation turns into its failure.
    const RecordSchema *schemaNamed(const QString &typeName) const;

private:
    std::vector<RecordSchema> _modelSchemas;
    std::vector<RecordSchema> _embeddedSchemas;
};

} // namespace qv

/*
 * Finds fields and indexes by linear scan and returns pointers into the schema's own vectors,
 * which stay valid only while those vectors are unchanged.
 */
#include "packages/common/models/catalogue/record_schema.h"

namespace qv {

const SchemaField *RecordSchema::field(const QString &fieldName) const
{
    for (const SchemaField &candidate : fields) {
        if (candidate.name == fieldName)
            return &candidate;
    }
    return nullptr;
}

const SchemaIndex *RecordSchema::primaryKeyIndex() const
{
    for (const SchemaIndex &index : indexes) {
        if (index.isPrimaryKey())
            return &index;
    }
    return nullptr;
}

const SchemaIndex *RecordSchema::secondaryIndex(const QString &indexName) const
{
    for (const SchemaIndex &index : indexes) {
        // An empty optional equals no QString, so the primary key is skipped even when indexName
        // is empty.
        if (index.name == indexName)
            return &index;
    }
    return nullptr;
}

} // namespace qv

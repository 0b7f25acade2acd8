#pragma once

#include "packages/common/models/json_fwd.h"

#include <QString>

namespace qv {

// Names a model of the catalogue; the GraphQL layer resolves the name with ModelProvider.
class ModelType {
public:
    virtual ~ModelType() = default;
    virtual QString modelName() const = 0;
};

// The token of one model class: its name and its JSON reader.
template <typename M>
class ModelTypeToken final : public ModelType {
public:
    QString modelName() const override { return QString::fromLatin1(M::typeName); }
    M fromJson(const Json &json) const { return M::fromJson(json); }
};

} // namespace qv

#pragma once

#include "packages/common/models/enumerations.h"
#include "packages/common/models/record_fwd.h"

#include <QString>

#include <optional>

namespace qv {

// The author of a report template version.
class UserEntity {
public:
    static constexpr const char *typeName = "UserEntity";

    struct Fields {
        // A random UUID (version 4) when not given.
        std::optional<QString> id{};
        std::optional<UserTypeEntity> type{};
    };
    explicit UserEntity(Fields fields);

    UserEntity() : UserEntity(Fields{}) {}

    static UserEntity fromJson(const Json &json);
    Json toJson() const;

    const QString &id() const { return _d.id; }
    const std::optional<UserTypeEntity> &type() const { return _d.type; }

    QString toString() const;
    size_t hashCode() const;
    friend bool operator==(const UserEntity &a, const UserEntity &b);

private:
    friend struct records::RecordAccess;
    struct Data {
        QString id;
        std::optional<UserTypeEntity> type;
    };
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

size_t qHash(const UserEntity &value, size_t seed = 0) noexcept;

} // namespace qv

#include "user_entity.h"

#include "packages/common/models/record_fields.h"
#include "packages/common/models/uuid.h"

namespace qv {

template <typename Visit>
void UserEntity::visitFields(Visit &&visit)
{
    visit("id", &Data::id);
    visit("type", &Data::type);
}

UserEntity::UserEntity(Fields fields) : _d{fields.id ? *fields.id : newUuid(), fields.type} {}

QV_RECORD_COMMON_MEMBERS(UserEntity)

} // namespace qv

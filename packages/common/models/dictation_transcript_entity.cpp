#include "dictation_transcript_entity.h"

#include "packages/common/models/record_fields.h"
#include "packages/common/models/uuid.h"

namespace qv {

using records::FieldRole;

template <typename Visit>
void DictationTranscriptEntity::visitFields(Visit &&visit)
{
    visit("id", &Data::id);
    visit("owner", &Data::owner);
    visit("createdAt", &Data::createdAt);
    visit("transcript", &Data::transcript);
    visit("expiresAt", &Data::expiresAt);
    visit("archived", &Data::archived);
    visit("updatedAt", &Data::updatedAt, FieldRole::readOnly);
}

DictationTranscriptEntity::DictationTranscriptEntity(QString owner, DateTime createdAt, QString transcript,
                                                     Fields fields)
    : _d{fields.id ? *fields.id : newUuid(), std::move(owner), createdAt, std::move(transcript), fields.expiresAt,
         fields.archived, std::nullopt}
{
}

QString DictationTranscriptEntity::owner() const { return requireField(_d.owner); }
DateTime DictationTranscriptEntity::createdAt() const { return requireField(_d.createdAt); }
QString DictationTranscriptEntity::transcript() const { return requireField(_d.transcript); }

const ModelTypeToken<DictationTranscriptEntity> &DictationTranscriptEntity::getInstanceType() const
{
    return DictationTranscriptEntityModelType;
}

QV_RECORD_COMMON_MEMBERS(DictationTranscriptEntity)

} // namespace qv

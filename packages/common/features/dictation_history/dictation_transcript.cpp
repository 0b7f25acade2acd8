#include "packages/common/features/dictation_history/dictation_transcript.h"

#include "packages/common/models/dictation_transcript_entity.h"

#include <chrono>

namespace qv {

DictationTranscript DictationTranscript::fromEntity(const DictationTranscriptEntity &entity)
{
    const auto instant = entity.createdAt().toTimePoint();
    const qint64 millis = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    return DictationTranscript{entity.id(), entity.transcript(), QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime)};
}

} // namespace qv

#pragma once

#include <QDateTime>
#include <QString>

namespace qv {

class DictationTranscriptEntity;

// One saved dictation as the history shows it.
struct DictationTranscript {
    QString id;
    QString transcript;
    // In the local time zone.
    QDateTime createdAt;

    static DictationTranscript fromEntity(const DictationTranscriptEntity &entity);

    friend bool operator==(const DictationTranscript &, const DictationTranscript &) = default;
};

} // namespace qv

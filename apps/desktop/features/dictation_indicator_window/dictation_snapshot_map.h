#pragma once

#include "apps/desktop/features/dictation/dictation_snapshot.h"
#include "runtime/core/error.h"

#include <QCborMap>
#include <QCborValue>

namespace qv {

// A "state" message the indicator cannot read; the indicator keeps its last good state.
class MalformedSnapshotError : public Error {
public:
    explicit MalformedSnapshotError(const QString &problem);
};

// The snapshot as the nine-key map of the "state" message; null under "severity",
// "message" and "text" without a notification.
QCborMap snapshotToMap(const DictationSnapshot &snapshot);

// The snapshot a "state" message carries. MalformedSnapshotError for a value that is no
// map, a required key missing or null, a value of the wrong type, an unknown status or
// severity name, or a negative count.
DictationSnapshot snapshotFromMap(const QCborValue &value);

} // namespace qv

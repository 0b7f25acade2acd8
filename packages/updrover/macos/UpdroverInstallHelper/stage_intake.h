#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"
#include "runtime/core/error.h"

#include <QDeadlineTimer>
#include <QString>

#include <optional>

#include <sys/types.h>

namespace qv::installhelper {

// A stage the helper would not take; `reason` is the journal's word for it:
// "stageNotOwned" (not the requester's own stage in its own staging folder),
// "stageUnsafe" (a link, pipe, device or folder where a file belongs, or a file too large),
// "stageUnreadable", "stageReadTimedOut", "artifactChanged" (not the signed artifact).
class StageIntakeError : public Error {
public:
    explicit StageIntakeError(QString reason);
    const QString &reason() const { return _reason; }

private:
    QString _reason;
};

struct StageIntakeRules {
    // The user who must own the staging folder, the stage and every file taken from it;
    // the stage must then lie directly in that user's private staging folder
    // ("updrover-stages" in the user's cache, or "updrover-stages-<uid>"), which nobody
    // else may write. None: a stage anywhere this process can read.
    std::optional<uid_t> owner;
    // When taking the files must be done.
    QDeadlineTimer deadline;
};

// The helper's own copy of a stage: its stage root (named as the original) holding the
// release manifest, the provenance marker and, for a ZIP, the retained artifact.
struct TakenStage {
    QString root;
    // Read from the copy, its signature verified.
    updroverkit::MacSignedReleaseManifest manifest;
    // The artifact's copy, with the signed length and digest; empty for other kinds.
    QString artifactPath;
};

// Takes the stage at `stageRoot` (a requester's folder) into `destination` (the helper's
// own, existing folder), so that everything decided about the stage afterwards reads a
// copy its requester cannot change. The stage's folders and files are each opened once,
// relative to the folder above, already open, without following a link and without
// waiting on a pipe, and are judged by the opened descriptor; files are read under the
// deadline. The manifest's signature is verified on its copy before anything else is
// taken. StageIntakeError for the refusals above; the manifest's own refusals
// (updroverkit::MacInstallRequestError and the JSON reader's) pass on.
TakenStage takeStage(const QString &stageRoot, const QString &destination, const QString &packageID,
                     const updroverkit::TrustedReleasePublicKeys &trustedReleasePublicKeys,
                     const StageIntakeRules &rules);

} // namespace qv::installhelper

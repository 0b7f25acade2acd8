#pragma once

#include "packages/updrover/src/core/staged_update_provenance.h"

#include <qcoro/qcorotask.h>

#include <QSet>
#include <QString>

namespace qv {
class Clock;
} // namespace qv

// Owned stage directories and their provenance marker, app side. A stage is a directory
// "updrover_stage_{nonce}" made exclusively by the updater, filled, then sealed with a
// marker listing everything in it; the marker's digest travels with the install request
// and every later use or delete verifies the stage against it again. Refusals of data are
// UpdateFormatError, refusals about paths UpdateFileSystemError (with the path).
namespace qv::updrover {

// The folder this user's stages are made in: private to the user (mode 0700) in the
// runtime directory, else in the temporary directory, created when missing.
// UpdateFileSystemError "Staging root is not private to this user." when the folder
// there is a link, not a directory or another user's.
QString privateStagingParent();

// A new, empty stage directly in `parent` (a real directory, not a file-system root).
QCoro::Task<QString> createOwnedStagingDirectory(QString parent);

// Seals a filled stage: the name must carry `nonce`, the metadata must be valid and no
// marker may exist yet. Writes and flushes the marker; gives it with its digest.
QCoro::Task<StagedUpdateProvenanceState> writeStagedUpdateProvenance(QString artifactSha256, QString descriptorSha256,
                                                                     QString nonce, QString packageId,
                                                                     QString stageRoot);

// The marker, accepted only in its canonical bytes and only in the stage its nonce names.
QCoro::Task<StagedUpdateProvenanceState> readStagedUpdateProvenance(QString stageRoot);

// The marker with `expectedMarkerSha256` and a fresh inventory equal to the recorded
// one; with `allowMissing`, recorded entries that are gone are accepted (an install
// consumes parts of a stage) but nothing new or changed is.
QCoro::Task<StagedUpdateProvenance> verifyStagedUpdateProvenance(bool allowMissing, QString expectedMarkerSha256,
                                                                 QString stageRoot);

// Deletes a stage directly in `parent` after it verified against its own marker,
// whose nonce must be `nonce`.
QCoro::Task<void> deleteOwnedStagingDirectory(QString nonce, QString parent, QString stageRoot,
                                              bool allowMissingEntries = false);

// Deletes the stages in `parent` older than seven days (by `clock`) that still verify,
// leaving damaged and foreign directories alone and skipping the paths in `keep`.
QCoro::Task<StagingDirectoryCleanupReport> cleanupStaleUpdroverStagingDirectories(QString parent, const Clock &clock,
                                                                                  QSet<QString> keep = {});

// Removes the update work in `parent` that no live process holds (a process holds the
// stages and unpacking folders it makes while it lives): stages of any release, sealed or
// not, with the partial downloads in them, and unpacking folders that a process ended
// (killed, crashed) before it cleaned up. The stages in `keep` (one a pending install
// names) stay, and so does anything that is a link or another user's.
QCoro::Task<StagingDirectoryCleanupReport> cleanupAbandonedUpdateWork(QString parent, QSet<QString> keep = {});

// The same for the folders a check and a package check make in the temporary folder
// `parent` ("updrover_index_" and "updrover_pkg_expand_" with a unique suffix): those no
// live process holds are what a killed or crashed run left.
QCoro::Task<StagingDirectoryCleanupReport> cleanupAbandonedTemporaryWork(QString parent);

} // namespace qv::updrover

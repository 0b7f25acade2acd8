#pragma once

#include "packages/updrover/macos/UpdroverKit/stage_provenance_entry.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace qv::updroverkit {

// What the install half is asked to install: a verified stage's paths, the digests that
// bind it, its artifact kind, the package identifiers a PKG must produce and the
// marker's inventory.
struct MacInstallRequest {
    QString stagingPath;
    QString stageRoot;
    QString expectedProvenanceSHA256;
    QString artifactKind;
    QString expectedArtifactSHA256;
    QStringList expectedPackageIDs;
    QList<StageProvenanceEntry> provenanceEntries;

    friend bool operator==(const MacInstallRequest &, const MacInstallRequest &) = default;
};

} // namespace qv::updroverkit

#pragma once

#include "packages/updrover/macos/UpdroverKit/stage_provenance.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace qv::updroverkit {

// Key id to the raw Ed25519 public key bytes the release must be signed with.
using TrustedReleasePublicKeys = QMap<QString, QByteArray>;

// A stage the install half has read back from disk and verified from scratch: its
// staged path and stage root, the provenance marker as read with its digest, the signed
// artifact kind and, for an installer package, the package identifiers it must produce.
struct MacVerifiedStage {
    QUrl stagedPath;
    QUrl stageRoot;
    StageProvenanceState provenance;
    QString artifactKind;
    QStringList expectedPackageIDs;
};

// The install half's loader (stagedPath, stageRoot, expectedPackageID,
// trustedReleasePublicKeys): reads and verifies a stage, or fails with its error.
using MacVerifiedStageLoader = std::function<MacVerifiedStage(
    const QUrl &stagedPath, const QUrl &stageRoot, const QString &expectedPackageID,
    const TrustedReleasePublicKeys &trustedReleasePublicKeys)>;

} // namespace qv::updroverkit

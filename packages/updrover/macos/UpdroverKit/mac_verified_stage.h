#pragma once

#include "packages/updrover/macos/UpdroverKit/stage_provenance.h"
#include "runtime/core/json.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

namespace qv::updroverkit {

// Key id to the raw Ed25519 public key bytes the release must be signed with.
using TrustedReleasePublicKeys = QMap<QString, QByteArray>;

// The signed release descriptor the updater keeps in the stage root, and its bound.
inline constexpr QStringView macReleaseManifestFileName = u".updrover_release_manifest.json";
inline constexpr qint64 macReleaseManifestMaximumBytes = 4194304;

// A stage the install half has read back from disk and verified from scratch: its
// staged path and stage root, the provenance marker as read with its digest, the signed
// artifact kind and, for an installer package, the package identifiers it must produce.
//
// Made by loadAndVerify; the install path takes nothing else. It is a snapshot of what the
// disk held while it was checked: the stage belongs to the application's user, who can
// change it afterwards, so whoever acts on the stage later (the install helper) checks it
// again at the moment of use.
struct MacVerifiedStage {
    QUrl stagedPath;
    QUrl stageRoot;
    StageProvenanceState provenance;
    QString artifactKind;
    QStringList expectedPackageIDs;

    // Verifies the stage at `stageRoot` from the disk, step by step: the trusted identity,
    // ownership of the staged path, the signed release manifest (size, fields, Ed25519
    // signature by a trusted key), the provenance marker read twice and the stage
    // re-inventoried, the bindings of package, artifact and descriptor digest, the
    // retained artifact's length and digest, and the staged bundle's identity or the
    // signed PKG policy. Writes nothing. Refusals are MacInstallRequestError with fixed
    // messages; the file system's errors (RuntimeFileError), the JSON reader's
    // (JsonDocumentError), the canonical writer's and the stage provenance's errors pass
    // on unchanged.
    static MacVerifiedStage loadAndVerify(const QUrl &stagedPath, const QUrl &stageRoot,
                                          const QString &expectedPackageID,
                                          const TrustedReleasePublicKeys &trustedReleasePublicKeys);
};

// The install half's loader (stagedPath, stageRoot, expectedPackageID,
// trustedReleasePublicKeys): reads and verifies a stage, or fails with its error.
using MacVerifiedStageLoader = std::function<MacVerifiedStage(
    const QUrl &stagedPath, const QUrl &stageRoot, const QString &expectedPackageID,
    const TrustedReleasePublicKeys &trustedReleasePublicKeys)>;

// A JSON number that is neither a boolean nor written as a real number (with a fraction
// or an exponent) and fits a signed 64-bit integer; none for anything else, an absent
// value included.
std::optional<std::int64_t> exactInt64(const Json *value);

// The canonical bytes of a JSON value: compact, keys sorted at every level, "/" never
// escaped, UTF-8. MacInstallRequestError "Canonical JSON is not UTF-8." for text that is
// not UTF-8; the writer's own refusal (a real number, binary data) passes on.
QByteArray macInstallCanonicalJSON(const Json &value);

// A regular file's length and digest text, hashed in 65,536-byte reads.
struct MacInstallRequestFileIdentity {
    std::int64_t length = 0;
    QString sha256;

    friend bool operator==(const MacInstallRequestFileIdentity &, const MacInstallRequestFileIdentity &) = default;
};

// The identity of the file at `file`. Opening or reading it fails with RuntimeFileError (a
// symbolic link in its place is refused by the system); anything but a regular file, as
// the opened descriptor shows, with MacInstallRequestError "The retained staged artifact
// is missing or unsafe." (a pipe or device is never waited on); a length beyond the
// signed 64-bit range with MacInstallRequestError "The retained staged artifact length
// overflowed.".
MacInstallRequestFileIdentity macInstallRequestFileIdentity(const QUrl &file);

// The release manifest of the stage at `stageRootPath` (standardized), as parsed JSON: a
// regular file, not a link, of 1 to 4,194,304 bytes (else MacInstallRequestError "Signed
// release manifest is missing or unsafe."), JSON whose top level is an object or a list
// (else JsonDocumentError). The file system's errors pass on.
Json readMacReleaseManifest(const QString &stageRootPath);

// A stage root's release manifest whose fields and Ed25519 signature hold for the
// expected package under one of the trusted keys (the manifest steps of loadAndVerify),
// with the signed artifact's kind, digest and length. Refusals as loadAndVerify's.
struct MacSignedReleaseManifest {
    Json document;
    QString artifactKind;
    QString artifactSHA256;
    std::int64_t artifactLength = 0;
};
MacSignedReleaseManifest readSignedMacReleaseManifest(const QString &stageRootPath, const QString &expectedPackageID,
                                                      const TrustedReleasePublicKeys &trustedReleasePublicKeys);

} // namespace qv::updroverkit

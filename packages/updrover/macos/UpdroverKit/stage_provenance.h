#pragma once

#include "packages/updrover/macos/UpdroverKit/stage_provenance_entry.h"
#include "runtime/core/error.h"

#include <nlohmann/json_fwd.hpp>

#include <QList>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

namespace qv::updroverkit {

// The marker's file name in the stage root.
inline constexpr QStringView stageProvenanceFileName = updrover::shared::stageProvenanceFileName;
// An owned stage directory is this prefix followed by its nonce.
inline constexpr QStringView updaterOwnedStagePrefix = updrover::shared::ownedStagePrefix;

// The provenance marker: `schemaVersion` (always 1), `nonce`, `packageId`,
// `descriptorSha256`, `artifactSha256` and `entries`. The app writes the same model.
using StageProvenanceMarker = updrover::shared::StageProvenanceMarker;

// A marker as found on disk with the digest text of the marker file's bytes.
struct StageProvenanceState {
    StageProvenanceMarker marker;
    QString markerSHA256;
};

// Every refusal of the stage-provenance code: domain "UpdroverKit.StageProvenance",
// code 1, the message as its description.
class StageProvenanceError : public Error {
public:
    explicit StageProvenanceError(const QString &message);

    static constexpr QStringView domain = u"UpdroverKit.StageProvenance";
    static constexpr int code = 1;

    QString message() const { return QString::fromStdString(what()); }
};

// The JSON reader's refusal of a marker that is JSON but not a marker: a required key
// missing or a value of another type. (Text that is not JSON at all is the shared
// reader's JsonDocumentError.)
class StageProvenanceDecodingError : public Error {
public:
    using Error::Error;
};

// The file the stage keeps beside the application for an artifact kind: ".updrover_artifact.zip"
// for "zip", "artifact.dmg" for "dmg", "installer.pkg" for "pkgInstaller", none for any
// other (exact, case-sensitive).
std::optional<QString> macStagedArtifactFileName(const QString &artifactKind);

// Owned stage directories and their provenance marker, natively: the same stages and the
// same bytes the app writes, read and verified again before the install path touches
// them. No state; every call re-derives everything from the disk. Paths are file URLs.
// Refusals are StageProvenanceError; the operating system's errors (RuntimeFileError) and
// the JSON reader's errors pass on unchanged.
class StageProvenance {
public:
    StageProvenance() = delete;

    // A new, empty directory "updrover_stage_{nonce}" in `parent` (a real directory,
    // not "/"); the nonce must be a version-4 UUID. Gives the child built on the
    // standardized parent, not resolved.
    static QUrl createOwnedStage(const QUrl &parent, const QUuid &nonce);

    // Seals a filled stage: checks the binding and the metadata, takes the inventory and
    // writes the marker, refusing to replace one.
    static StageProvenanceState write(const QUrl &stageRoot, const QString &nonce, const QString &packageID,
                                      const QString &descriptorSHA256, const QString &artifactSHA256);

    // The marker, strictly: only its canonical bytes are accepted, and the stage must be
    // named after its nonce.
    static StageProvenanceState read(const QUrl &stageRoot);

    // read, the digest compared with `expectedMarkerSHA256`, and a fresh inventory that
    // must equal the marker's entries exactly. Gives the marker.
    static StageProvenanceMarker verify(const QUrl &stageRoot, const QString &expectedMarkerSHA256);

    // Removes an owned stage directly in `parent`, only after it verifies against its own
    // marker with the given nonce.
    static void removeOwnedStage(const QUrl &parent, const QUrl &stageRoot, const QString &nonce);

    // The digest text of a JSON object's or list's canonical form (keys sorted at every
    // level, compact, "/" not escaped, UTF-8).
    static QString canonicalJSONSHA256(const Json &value);

    // The steps the stager runs itself.

    // The stage's objects in inventory order.
    static QList<StageProvenanceEntry> inventory(const QUrl &stageRoot);
    // The marker rules: identity, then every entry in list order.
    static void validate(const StageProvenanceMarker &marker);
    // The stage root is a real directory named "updrover_stage_" followed by `nonce`.
    static void validateRoot(const QUrl &stageRoot, const QString &nonce);
    // The relative path rule; "Invalid {label}: {text}".
    static void validateRelative(const QString &text, const QString &label);
    // The marker's file bytes; "Canonical stage provenance JSON is not UTF-8." for text
    // that cannot be written as UTF-8.
    static QByteArray canonicalBytes(const StageProvenanceMarker &marker);
};

} // namespace qv::updroverkit

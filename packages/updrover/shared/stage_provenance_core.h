#pragma once

#include "canonical_json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

// The owned stage and its provenance marker as both sides see them: the app writes the
// marker, the native kit reads it back and must arrive at the very same bytes and digest.
// Only the rules live here; each side raises its own errors with its own messages.
namespace qv::updrover::shared {

// The marker's file name in the stage root.
inline constexpr QStringView stageProvenanceFileName = u".updrover_stage_provenance.json";
// An owned stage directory is this prefix followed by its nonce.
inline constexpr QStringView ownedStagePrefix = u"updrover_stage_";
inline constexpr std::int64_t stageProvenanceSchemaVersion = 1;

inline constexpr QStringView stageEntryFile = u"file";
inline constexpr QStringView stageEntryDirectory = u"directory";
inline constexpr QStringView stageEntrySymlink = u"symlink";

// One object of a stage's inventory as the marker records it.
struct StageProvenanceEntry {
    // Relative to the stage root, "/"-separated.
    QString path;
    // "file", "directory" or "symlink".
    QString kind;
    // A file's size in bytes, else 0.
    std::int64_t length = 0;
    // A file's digest text.
    std::optional<QString> sha256;
    // A symbolic link's target text, backslashes turned into "/".
    std::optional<QString> target;

    friend bool operator==(const StageProvenanceEntry &, const StageProvenanceEntry &) = default;
};

// The whole marker: the release identity the stage was verified against and its inventory.
struct StageProvenanceMarker {
    std::int64_t schemaVersion = stageProvenanceSchemaVersion;
    QString nonce;
    QString packageId;
    QString descriptorSha256;
    QString artifactSha256;
    QList<StageProvenanceEntry> entries;

    friend bool operator==(const StageProvenanceMarker &, const StageProvenanceMarker &) = default;
};

// An entry as a JSON object: "kind", "length", "path", then "sha256" and "target" only
// where present.
Json stageProvenanceEntryJson(const StageProvenanceEntry &entry);
// The entries in list order.
Json stageProvenanceEntriesJson(const QList<StageProvenanceEntry> &entries);
Json stageProvenanceMarkerJson(const StageProvenanceMarker &marker);
// The marker file's bytes: canonical JSON, no byte-order mark, no trailing newline.
QByteArray stageProvenanceMarkerBytes(const StageProvenanceMarker &marker);

// The relative path rule for entry paths, inventory paths and link targets: not empty,
// no leading or trailing "/", no backslash, no drive letter and colon at the start, and
// no "/"-separated segment that is empty, "." or "..".
bool isStageRelativePath(QStringView text);

// The inventory order: paths compared as UTF-8 byte strings, a path before every path it
// is a prefix of. (UTF-16 order differs for characters beyond U+FFFF.)
bool stagePathLess(const QString &a, const QString &b);
void sortStageEntries(QList<StageProvenanceEntry> &entries);

// "updrover_stage_" followed by the nonce.
QString ownedStageName(QStringView nonce);

// The stage name binding: the nonce is lower-case UUIDv4 text and the directory's own
// name is exactly the owned prefix followed by it.
bool isStageNameBoundToNonce(QStringView directoryName, QStringView nonce);

// Where `linkDirectory` (relative to the stage root, empty for the root) joined with a
// link `target` lands once "." and ".." are applied: inside the stage or the root itself.
bool stageLinkStaysInside(QStringView linkDirectory, QStringView target);

} // namespace qv::updrover::shared

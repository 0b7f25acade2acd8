#pragma once

#include "packages/updrover/shared/stage_provenance_core.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

namespace qv::updrover {

// One object of a stage's inventory: `path`, `kind` ("file", "directory", "symlink"),
// `length`, `sha256` (files only) and `target` (links only). The native kit reads the
// very same model back.
struct StagedUpdateProvenanceEntry : shared::StageProvenanceEntry {
    // UpdateFormatError with the marker's messages for anything but a well-formed entry.
    static StagedUpdateProvenanceEntry fromJson(const Json &json);
    Json toJson() const;
};

// What a sealed stage was verified against, with its inventory in UTF-8 path order.
class StagedUpdateProvenance {
public:
    StagedUpdateProvenance(QString nonce, QString packageId, QString descriptorSha256, QString artifactSha256,
                           QList<StagedUpdateProvenanceEntry> entries);

    const QString &nonce() const { return _nonce; }
    const QString &packageId() const { return _packageId; }
    const QString &descriptorSha256() const { return _descriptorSha256; }
    const QString &artifactSha256() const { return _artifactSha256; }
    const QList<StagedUpdateProvenanceEntry> &entries() const { return _entries; }

    // The marker text: canonical JSON, no trailing newline.
    QString canonicalJson() const;
    // Its UTF-8 bytes, exactly what the marker file holds.
    QByteArray canonicalBytes() const;
    Json toJson() const;
    // UpdateFormatError, checked in the marker's reading order.
    static StagedUpdateProvenance fromJson(const Json &json);

    shared::StageProvenanceMarker marker() const;

    friend bool operator==(const StagedUpdateProvenance &, const StagedUpdateProvenance &) = default;

private:
    QString _nonce;
    QString _packageId;
    QString _descriptorSha256;
    QString _artifactSha256;
    QList<StagedUpdateProvenanceEntry> _entries;
};

// A marker as found on disk with the digest text of the marker file's bytes.
struct StagedUpdateProvenanceState {
    StagedUpdateProvenance provenance;
    QString markerSha256;
};

// What a sweep did: how many stale stages it removed, and the stages it left in place
// because the file system refused something.
struct StagingDirectoryCleanupReport {
    int removedCount = 0;
    QStringList failedPaths;
};

} // namespace qv::updrover

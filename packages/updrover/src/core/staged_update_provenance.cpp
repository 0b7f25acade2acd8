#include "staged_update_provenance.h"

#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/uuid_v4.h"
#include "runtime/core/json.h"

#include <QSet>

namespace qv::updrover {

namespace {

[[noreturn]] void formatError(const QString &message) { throw UpdateFormatError(message); }

QString textOf(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

void requireObject(const Json &json, const QString &label)
{
    if (!json.is_object()) {
        formatError(QStringLiteral("%1 must be an object.").arg(label));
    }
    // A parsed JSON object only ever has string keys; the second rule ("{label} keys must
    // be strings.") guards maps built in code, which this model never receives.
}

// A non-empty string member; "Stage provenance {key} is invalid." otherwise.
QString requiredText(const Json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string() || found->get_ref<const std::string &>().empty()) {
        formatError(QStringLiteral("Stage provenance %1 is invalid.").arg(QLatin1StringView(key)));
    }
    return textOf(*found);
}

std::optional<QString> optionalMember(const Json &json, const char *key, bool &present)
{
    const auto found = json.find(key);
    present = found != json.end();
    if (present && found->is_string()) {
        return textOf(*found);
    }
    return std::nullopt;
}

} // namespace

StagedUpdateProvenanceEntry StagedUpdateProvenanceEntry::fromJson(const Json &json)
{
    requireObject(json, QStringLiteral("provenance entry"));
    StagedUpdateProvenanceEntry entry;
    entry.path = requiredText(json, "path");
    if (!shared::isStageRelativePath(entry.path)) {
        formatError(QStringLiteral("Invalid entry path: %1").arg(entry.path));
    }
    entry.kind = requiredText(json, "kind");
    const auto length = json.find("length");
    if (length == json.end() || !length->is_number_integer() || (!length->is_number_unsigned() && length->get<std::int64_t>() < 0)
        || (length->is_number_unsigned() && length->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
        formatError(QStringLiteral("Provenance entry length is invalid."));
    }
    entry.length = length->get<std::int64_t>();
    bool hasSha256 = false;
    bool hasTarget = false;
    const std::optional<QString> sha256 = optionalMember(json, "sha256", hasSha256);
    const std::optional<QString> target = optionalMember(json, "target", hasTarget);
    if (entry.kind == shared::stageEntryFile) {
        if (!sha256 || !shared::isDigestText(*sha256) || hasTarget) {
            formatError(QStringLiteral("Provenance file entry is invalid."));
        }
        entry.sha256 = sha256;
    } else if (entry.kind == shared::stageEntryDirectory) {
        if (entry.length != 0 || hasSha256 || hasTarget) {
            formatError(QStringLiteral("Provenance directory entry is invalid."));
        }
    } else if (entry.kind == shared::stageEntrySymlink) {
        if (entry.length != 0 || hasSha256 || !target) {
            formatError(QStringLiteral("Provenance symlink entry is invalid."));
        }
        if (!shared::isStageRelativePath(*target)) {
            formatError(QStringLiteral("Invalid symlink target: %1").arg(*target));
        }
        entry.target = target;
    } else {
        formatError(QStringLiteral("Unsupported provenance entry kind: %1").arg(entry.kind));
    }
    return entry;
}

Json StagedUpdateProvenanceEntry::toJson() const
{
    return shared::stageProvenanceEntryJson(*this);
}

StagedUpdateProvenance::StagedUpdateProvenance(QString nonce, QString packageId, QString descriptorSha256,
                                               QString artifactSha256, QList<StagedUpdateProvenanceEntry> entries)
    : _nonce(std::move(nonce)),
      _packageId(std::move(packageId)),
      _descriptorSha256(std::move(descriptorSha256)),
      _artifactSha256(std::move(artifactSha256)),
      _entries(std::move(entries))
{
}

shared::StageProvenanceMarker StagedUpdateProvenance::marker() const
{
    QList<shared::StageProvenanceEntry> entries(_entries.begin(), _entries.end());
    return {shared::stageProvenanceSchemaVersion, _nonce, _packageId, _descriptorSha256, _artifactSha256,
            std::move(entries)};
}

Json StagedUpdateProvenance::toJson() const
{
    return shared::stageProvenanceMarkerJson(marker());
}

QByteArray StagedUpdateProvenance::canonicalBytes() const
{
    return shared::stageProvenanceMarkerBytes(marker());
}

QString StagedUpdateProvenance::canonicalJson() const
{
    return QString::fromUtf8(canonicalBytes());
}

StagedUpdateProvenance StagedUpdateProvenance::fromJson(const Json &json)
{
    requireObject(json, QStringLiteral("stage provenance"));
    const auto schema = json.find("schemaVersion");
    // The number 1 in any spelling passes here; a spelling other than "1" then fails the
    // byte-for-byte comparison with the canonical form.
    if (schema == json.end() || !schema->is_number() || schema->get<double>() != 1.0) {
        formatError(QStringLiteral("Unsupported stage provenance schema."));
    }
    QString nonce = requiredText(json, "nonce");
    QString packageId = requiredText(json, "packageId");
    QString descriptorSha256 = requiredText(json, "descriptorSha256");
    QString artifactSha256 = requiredText(json, "artifactSha256");
    if (!shared::isUuidV4Text(nonce) || packageId.trimmed().isEmpty()) {
        formatError(QStringLiteral("Stage provenance identity is invalid."));
    }
    if (!shared::isDigestText(descriptorSha256) || !shared::isDigestText(artifactSha256)) {
        formatError(QStringLiteral("Stage provenance SHA-256 is invalid."));
    }
    const auto entriesJson = json.find("entries");
    if (entriesJson == json.end() || !entriesJson->is_array()) {
        formatError(QStringLiteral("Stage provenance entries are invalid."));
    }
    QList<StagedUpdateProvenanceEntry> entries;
    QSet<QString> seen;
    for (const Json &element : *entriesJson) {
        StagedUpdateProvenanceEntry entry = StagedUpdateProvenanceEntry::fromJson(element);
        if (seen.contains(entry.path)) {
            formatError(QStringLiteral("Duplicate provenance path: %1").arg(entry.path));
        }
        seen.insert(entry.path);
        if (!entries.isEmpty() && !shared::stagePathLess(entries.last().path, entry.path)) {
            formatError(QStringLiteral("Stage provenance entries are not sorted."));
        }
        entries.append(std::move(entry));
    }
    return StagedUpdateProvenance(std::move(nonce), std::move(packageId), std::move(descriptorSha256),
                                  std::move(artifactSha256), std::move(entries));
}

} // namespace qv::updrover

#include "stage_provenance_core.h"

#include "uuid_v4.h"
#include "runtime/core/json.h"

#include <algorithm>

namespace qv::updrover::shared {

namespace {

Json text(const QString &value) { return jsonStringFromUtf16(value); }

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

} // namespace

Json stageProvenanceEntryJson(const StageProvenanceEntry &entry)
{
    Json json = Json::object();
    json["kind"] = text(entry.kind);
    json["length"] = entry.length;
    json["path"] = text(entry.path);
    if (entry.sha256) {
        json["sha256"] = text(*entry.sha256);
    }
    if (entry.target) {
        json["target"] = text(*entry.target);
    }
    return json;
}

Json stageProvenanceEntriesJson(const QList<StageProvenanceEntry> &entries)
{
    Json list = Json::array();
    for (const StageProvenanceEntry &entry : entries) {
        list.push_back(stageProvenanceEntryJson(entry));
    }
    return list;
}

Json stageProvenanceMarkerJson(const StageProvenanceMarker &marker)
{
    Json json = Json::object();
    json["artifactSha256"] = text(marker.artifactSha256);
    json["descriptorSha256"] = text(marker.descriptorSha256);
    json["entries"] = stageProvenanceEntriesJson(marker.entries);
    json["nonce"] = text(marker.nonce);
    json["packageId"] = text(marker.packageId);
    json["schemaVersion"] = marker.schemaVersion;
    return json;
}

QByteArray stageProvenanceMarkerBytes(const StageProvenanceMarker &marker)
{
    return canonicalJsonBytes(stageProvenanceMarkerJson(marker));
}

bool isStageRelativePath(QStringView text)
{
    if (text.isEmpty() || text.startsWith(u'/') || text.endsWith(u'/') || text.contains(u'\\')) {
        return false;
    }
    if (text.size() >= 2 && isAsciiLetter(text[0]) && text[1] == u':') {
        return false;
    }
    for (const QStringView segment : text.split(u'/')) {
        if (segment.isEmpty() || segment == u"." || segment == u"..") {
            return false;
        }
    }
    return true;
}

bool stagePathLess(const QString &a, const QString &b)
{
    // std::string compares as unsigned bytes, which is the UTF-8 order of code points.
    return jsonStringFromUtf16(a) < jsonStringFromUtf16(b);
}

void sortStageEntries(QList<StageProvenanceEntry> &entries)
{
    std::sort(entries.begin(), entries.end(),
              [](const StageProvenanceEntry &a, const StageProvenanceEntry &b) { return stagePathLess(a.path, b.path); });
}

QString ownedStageName(QStringView nonce)
{
    return ownedStagePrefix.toString() + nonce.toString();
}

bool isStageNameBoundToNonce(QStringView directoryName, QStringView nonce)
{
    return isUuidV4Text(nonce) && directoryName.size() == ownedStagePrefix.size() + nonce.size()
           && directoryName.startsWith(ownedStagePrefix) && directoryName.sliced(ownedStagePrefix.size()) == nonce;
}

bool stageLinkStaysInside(QStringView linkDirectory, QStringView target)
{
    QList<QStringView> segments;
    const auto apply = [&](QStringView path) {
        for (const QStringView segment : path.split(u'/', Qt::SkipEmptyParts)) {
            if (segment == u".") {
                continue;
            }
            if (segment == u"..") {
                if (segments.isEmpty()) {
                    return false;
                }
                segments.removeLast();
                continue;
            }
            segments.append(segment);
        }
        return true;
    };
    return !target.startsWith(u'/') && apply(linkDirectory) && apply(target);
}

} // namespace qv::updrover::shared

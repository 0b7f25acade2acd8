#include "release_index.h"

#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/linear_selection.h"
#include "packages/updrover/shared/release_instant.h"
#include "packages/updrover/shared/updater_identity.h"
#include "packages/updrover/src/core/release_json_fields.h"
#include "packages/updrover/src/core/release_url.h"
#include "packages/updrover/src/core/update_errors.h"

#include <QTimeZone>

#include <vector>

namespace qv::updrover {

using detail::jsonInteger;
using detail::jsonText;
using detail::ReleaseJsonFields;
using detail::textOf;

namespace {

const QString indexDocument = QStringLiteral("Release index");

[[noreturn]] void refuse(const char *message)
{
    throw UpdateFormatError(QString::fromLatin1(message));
}

// A member that must be a string that is not blank; `message` for anything else.
QString requiredText(const Json &json, const char *key, const char *message)
{
    const auto member = json.find(key);
    if (member == json.end() || !member->is_string() || textOf(*member).trimmed().isEmpty()) {
        refuse(message);
    }
    return textOf(*member);
}

} // namespace

ReleaseFreshInstall ReleaseFreshInstall::fromJson(const Json &json)
{
    ReleaseFreshInstall freshInstall;
    freshInstall.downloadUrl =
        parseReleaseUrl(requiredText(json, "downloadUrl", "freshInstall.downloadUrl must be a non-empty string."));
    const auto message = json.find("message");
    if (message != json.end() && !message->is_null()) {
        if (!message->is_string()) {
            refuse("freshInstall.message must be a string when present.");
        }
        freshInstall.message = textOf(*message);
    }
    return freshInstall;
}

Json ReleaseFreshInstall::toJson() const
{
    Json json = Json::object();
    json["downloadUrl"] = jsonText(releaseUrlText(downloadUrl));
    if (message) {
        json["message"] = jsonText(*message);
    }
    return json;
}

ReleaseRollout ReleaseRollout::fromJson(const Json &json)
{
    ReleaseRollout rollout;
    const auto percentage = json.find("percentage");
    const auto number = percentage == json.end() ? std::nullopt : jsonInteger(*percentage);
    if (!number || *number < 0 || *number > 100) {
        refuse("Release rollout percentage must be an integer from 0 to 100.");
    }
    rollout.percentage = *number;
    rollout.salt = requiredText(json, "salt", "Release rollout salt must be a non-empty string.");
    return rollout;
}

Json ReleaseRollout::toJson() const
{
    return Json{{"percentage", percentage}, {"salt", jsonText(salt)}};
}

ReleaseSupportPolicy ReleaseSupportPolicy::fromJson(const Json &json)
{
    ReleaseSupportPolicy policy;
    policy.minimumSupportedVersion =
        requiredText(json, "minimumSupportedVersion", "supportPolicy.minimumSupportedVersion must be a non-empty string.")
            .trimmed();
    const QString deadline =
        requiredText(json, "enforcedAfter", "supportPolicy.enforcedAfter must be a non-empty ISO-8601 string.");
    const auto instant = shared::readIsoDateTime(deadline, QTimeZone::systemTimeZone());
    if (!instant) {
        throw UpdateFormatError(QStringLiteral("Invalid date format: %1").arg(deadline));
    }
    policy.enforcedAfter = *instant;
    return policy;
}

Json ReleaseSupportPolicy::toJson() const
{
    return Json{{"minimumSupportedVersion", jsonText(minimumSupportedVersion)},
                {"enforcedAfter", jsonText(shared::releaseInstantText(enforcedAfter))}};
}

bool ReleaseSupportPolicy::appliesTo(const DesktopVersionInfo &currentVersion) const
{
    return compareDesktopVersions(currentVersion, DesktopVersionInfo::fromParts(minimumSupportedVersion)) < 0;
}

bool ReleaseSupportPolicy::isEnforced(const DesktopVersionInfo &currentVersion, const DateTime &now) const
{
    return appliesTo(currentVersion) && shared::compareInstants(now, enforcedAfter) >= 0;
}

ReleaseIndexItem ReleaseIndexItem::fromJson(const Json &json)
{
    const ReleaseJsonFields fields(json, indexDocument);
    ReleaseIndexItem item;
    const auto release = fields.string("release");
    if (!release) {
        refuse("Release index schema v3 items must include release.");
    }
    item.release = parseReleaseUrl(*release);
    item.version = fields.string("version").value_or(QString()).trimmed();
    item.platform = fields.string("platform").value_or(QString()).trimmed();
    item.channel = fields.string("channel").value_or(shared::updaterChannel.toString()).trimmed();
    if (item.version.isEmpty() || item.platform.isEmpty() || item.channel.isEmpty()) {
        refuse("Release index identity fields must be non-empty strings.");
    }
    item.buildNumber = fields.integer("buildNumber");
    if (!item.buildNumber) {
        item.buildNumber = fields.integer("shortVersion");
    }
    item.mandatory = fields.boolean("mandatory").value_or(false);
    if (const Json *freshInstall = fields.object("freshInstall")) {
        item.freshInstall = ReleaseFreshInstall::fromJson(*freshInstall);
    }
    if (const Json *rollout = fields.object("rollout")) {
        item.rollout = ReleaseRollout::fromJson(*rollout);
    }
    return item;
}

Json ReleaseIndexItem::toJson() const
{
    Json json = Json::object();
    json["version"] = jsonText(version);
    if (buildNumber) {
        json["buildNumber"] = *buildNumber;
    }
    json["platform"] = jsonText(platform);
    json["channel"] = jsonText(channel);
    json["mandatory"] = mandatory;
    if (freshInstall) {
        json["freshInstall"] = freshInstall->toJson();
    }
    json["release"] = jsonText(releaseUrlText(release));
    if (rollout) {
        json["rollout"] = rollout->toJson();
    }
    return json;
}

DesktopVersionInfo ReleaseIndexItem::versionInfo() const
{
    std::optional<QString> build;
    if (buildNumber && *buildNumber >= 1) {
        build = QString::number(*buildNumber);
    }
    return DesktopVersionInfo::fromParts(version, build);
}

ReleaseIndex ReleaseIndex::fromJson(const Json &json)
{
    if (!json.is_object()) {
        throw UpdateFormatError(QStringLiteral("Release index must be a JSON object."));
    }
    const ReleaseJsonFields fields(json, indexDocument);
    ReleaseIndex index;
    const auto schemaVersion = fields.integer("schemaVersion");
    if (schemaVersion != 3) {
        refuse("Release index must include schemaVersion 3.");
    }
    index.appName = fields.string("appName").value_or(QString());
    if (const Json *policy = fields.object("supportPolicy")) {
        index.supportPolicy = ReleaseSupportPolicy::fromJson(*policy);
    }
    if (const Json *items = fields.list("items")) {
        for (const Json &item : *items) {
            if (!item.is_object()) {
                refuse("Release index items must contain only objects.");
            }
            index.items.append(ReleaseIndexItem::fromJson(item));
        }
    }
    if (const Json *signature = fields.object("signature")) {
        index.signature = ReleaseSignature::fromJson(*signature);
    }
    return index;
}

Json ReleaseIndex::toJson() const
{
    Json json = Json::object();
    json["schemaVersion"] = schemaVersion;
    json["appName"] = jsonText(appName);
    if (supportPolicy) {
        json["supportPolicy"] = supportPolicy->toJson();
    }
    Json itemList = Json::array();
    for (const ReleaseIndexItem &item : items) {
        itemList.push_back(item.toJson());
    }
    json["items"] = std::move(itemList);
    if (signature) {
        json["signature"] = signature->toJson();
    }
    return json;
}

Json ReleaseIndex::toCanonicalSignatureJson() const
{
    Json json = toJson();
    if (signature) {
        json["signature"] = signature->copyWith().toJson();
    }
    return shared::sortJsonValue(json);
}

QByteArray ReleaseIndex::canonicalSignatureBytes() const
{
    return shared::canonicalJsonBytes(toCanonicalSignatureJson());
}

std::optional<ReleaseIndexItem> selectReleaseIndexItem(const DesktopVersionInfo &currentVersion,
                                                       const ReleaseIndex &index)
{
    struct Candidate {
        const ReleaseIndexItem *item;
        DesktopVersionInfo version;
    };
    std::vector<Candidate> candidates;
    for (const ReleaseIndexItem &item : index.items) {
        if (item.platform != shared::updaterPlatform || item.channel != shared::updaterChannel) {
            continue;
        }
        if (item.rollout && item.rollout->percentage < 100) {
            continue;
        }
        DesktopVersionInfo version = item.versionInfo();
        if (compareDesktopVersions(version, currentVersion) > 0) {
            candidates.push_back({&item, std::move(version)});
        }
    }
    // A later candidate that compares equal takes the place of the best so far.
    const auto best = shared::selectInOnePass(candidates.begin(), candidates.end(),
                                              [](const Candidate &candidate, const Candidate &current) {
                                                  return compareDesktopVersions(candidate.version, current.version) >= 0;
                                              });
    if (best == candidates.end()) {
        return std::nullopt;
    }
    return *best->item;
}

} // namespace qv::updrover

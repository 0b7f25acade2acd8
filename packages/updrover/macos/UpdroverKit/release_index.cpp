#include "release_index.h"

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/runtime_iso8601.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/linear_selection.h"
#include "packages/updrover/shared/updater_identity.h"
#include "runtime/core/json.h"

#include <QCryptographicHash>

#include <vector>

namespace qv::updroverkit {

using detail::jsonText;
using detail::optionalObject;
using detail::receivedAbsoluteUrl;
using detail::refuseDescriptor;

ReleaseFreshInstall::ReleaseFreshInstall(const Json &json) : _downloadURL(receivedAbsoluteUrl(json, "downloadUrl"))
{
    if (const Json *message = runtimeMember(json, "message"); message && message->is_string()) {
        _message = QString::fromStdString(message->get<std::string>());
    }
}

Json ReleaseFreshInstall::canonicalJSON() const
{
    Json json{{"downloadUrl", jsonText(_downloadURL.text)}};
    if (_message) {
        json["message"] = jsonText(*_message);
    }
    return json;
}

std::optional<int> rolloutBucket(const QString &salt, const QString &channel, const std::optional<QString> &identity)
{
    if (!identity) {
        return std::nullopt;
    }
    const QString trimmed = identity->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray digest =
        QCryptographicHash::hash(QString(salt + u'\n' + channel + u'\n' + trimmed).toUtf8(), QCryptographicHash::Sha256);
    const auto byte = [&](int i) { return std::uint32_t(static_cast<unsigned char>(digest[i])); };
    const std::uint32_t value = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    return int(value % 100);
}

ReleaseRollout::ReleaseRollout(const Json &json)
    : _percentage(runtimeInt(json, "percentage")), _salt(runtimeString(json, "salt"))
{
    if (_percentage < 0 || _percentage > 100) {
        refuseDescriptor(QStringLiteral("Invalid rollout policy."));
    }
}

bool ReleaseRollout::includes(const QString &channel, const std::optional<QString> &identity) const
{
    if (_percentage == 100) {
        return true;
    }
    const auto bucket = rolloutBucket(_salt, channel, identity);
    return _percentage > 0 && bucket && *bucket < _percentage;
}

Json ReleaseRollout::canonicalJSON() const
{
    return Json{{"percentage", _percentage}, {"salt", jsonText(_salt)}};
}

ReleaseIndexItem::ReleaseIndexItem(const Json &json)
{
    _version = runtimeString(json, "version").trimmed();
    // "shortVersion" stands in only for an absent "buildNumber", never for a null one.
    if (const Json *buildNumber = runtimeMember(json, "buildNumber")) {
        _buildNumber = runtimeOptionalInt64(buildNumber);
    } else {
        _buildNumber = runtimeOptionalInt64(runtimeMember(json, "shortVersion"));
    }
    _platform = runtimeString(json, "platform").trimmed();
    _channel = runtimeMember(json, "channel") ? runtimeString(json, "channel").trimmed()
                                              : updrover::shared::updaterChannel.toString();
    const Json *mandatory = runtimeMember(json, "mandatory");
    _mandatory = mandatory && mandatory->is_boolean() && mandatory->get<bool>();
    _release = receivedAbsoluteUrl(json, "release");
    if (const Json *freshInstall = optionalObject(json, "freshInstall")) {
        _freshInstall.emplace(*freshInstall);
    }
    if (const Json *rollout = optionalObject(json, "rollout")) {
        _rollout.emplace(*rollout);
    }
}

Json ReleaseIndexItem::canonicalJSON() const
{
    Json json{{"version", jsonText(_version)},
              {"platform", jsonText(_platform)},
              {"channel", jsonText(_channel)},
              {"mandatory", _mandatory},
              {"release", jsonText(_release.text)}};
    if (_buildNumber) {
        json["buildNumber"] = *_buildNumber;
    }
    if (_freshInstall) {
        json["freshInstall"] = _freshInstall->canonicalJSON();
    }
    if (_rollout) {
        json["rollout"] = _rollout->canonicalJSON();
    }
    return json;
}

ReleaseIndex::ReleaseIndex(QByteArrayView jsonData)
{
    const Json root = detail::readReleaseDocument(jsonData);
    _schemaVersion = runtimeInt(root, "schemaVersion");
    if (_schemaVersion != 3) {
        refuseDescriptor(QStringLiteral("Release index must use schema version 3."));
    }
    _appName = runtimeString(root, "appName");
    for (const Json &item : runtimeArray(root, "items")) {
        if (!item.is_object()) {
            refuseDescriptor(QStringLiteral("Expected JSON object."));
        }
        _items.append(ReleaseIndexItem(item));
    }
    if (const Json *policy = optionalObject(root, "supportPolicy")) {
        _supportPolicy = ReleaseSupportPolicy::fromJson(*policy);
    }
    if (const Json *signature = optionalObject(root, "signature")) {
        const auto text = [&](const char *key) {
            const Json *member = runtimeMember(*signature, key);
            if (!member || !member->is_string()) {
                refuseDescriptor(QStringLiteral("Invalid app archive signature envelope."));
            }
            return QString::fromStdString(member->get<std::string>());
        };
        QString algorithm = text("algorithm");
        QString publicKeyId = text("publicKeyId");
        _signature = ReleaseSignature{std::move(algorithm), std::move(publicKeyId), text("value")};
    }
}

QByteArray ReleaseIndex::canonicalSignatureBytes() const
{
    Json items = Json::array();
    for (const ReleaseIndexItem &item : _items) {
        items.push_back(item.canonicalJSON());
    }
    Json json{{"schemaVersion", _schemaVersion}, {"appName", jsonText(_appName)}, {"items", std::move(items)}};
    if (_supportPolicy) {
        json["supportPolicy"] =
            Json{{"minimumSupportedVersion", jsonText(_supportPolicy->minimumSupportedVersion().rawValue())},
                 {"enforcedAfter", jsonText(RuntimeISO8601::string(_supportPolicy->enforcedAfter()))}};
    }
    if (_signature) {
        json["signature"] = Json{{"algorithm", jsonText(_signature->algorithm)},
                                 {"publicKeyId", jsonText(_signature->publicKeyId)},
                                 {"value", ""}};
    }
    return updrover::shared::canonicalJsonBytes(json);
}

std::optional<ReleaseIndexItem> selectReleaseIndexItem(const ReleaseIndex &index, const QString &platform,
                                                       const QString &channel, const DesktopVersion &currentVersion,
                                                       const std::optional<QString> &installationIdentity)
{
    struct Candidate {
        const ReleaseIndexItem *item;
        DesktopVersion version;
    };
    std::vector<Candidate> candidates;
    for (const ReleaseIndexItem &item : index.items()) {
        if (item.platform() != platform || item.channel() != channel) {
            continue;
        }
        if (item.rollout() && !item.rollout()->includes(item.channel(), installationIdentity)) {
            continue;
        }
        std::optional<std::int64_t> buildNumber = item.buildNumber();
        if (buildNumber && *buildNumber < 1) {
            buildNumber.reset();
        }
        DesktopVersion version(item.version(), buildNumber);
        if (currentVersion < version) {
            candidates.push_back({&item, std::move(version)});
        }
    }
    // Only a strictly higher candidate replaces the best: of two that are not ordered
    // either way the earlier one stays.
    const auto best = updrover::shared::selectInOnePass(
        candidates.begin(), candidates.end(),
        [](const Candidate &candidate, const Candidate &current) { return current.version < candidate.version; });
    if (best == candidates.end()) {
        return std::nullopt;
    }
    return *best->item;
}

} // namespace qv::updroverkit

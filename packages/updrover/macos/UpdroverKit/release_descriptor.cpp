#include "release_descriptor.h"

#include "packages/updrover/macos/UpdroverKit/runtime_iso8601.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/updater_identity.h"
#include "runtime/core/json.h"

namespace qv::updroverkit {

using detail::jsonText;
using detail::optionalObject;
using detail::receivedAbsoluteUrl;
using detail::refuseDescriptor;

namespace {

QString stringOf(const Json &json) { return QString::fromStdString(json.get<std::string>()); }

// One element of "deltaArtifacts", normalised: its five members, the URL as received.
Json normalizedDelta(const Json &element)
{
    if (!element.is_object()) {
        refuseDescriptor(QStringLiteral("Expected JSON object."));
    }
    const auto refuse = [] { refuseDescriptor(QStringLiteral("Invalid delta artifact metadata.")); };
    const QString fromVersion = runtimeString(element, "fromVersion");
    const QString kind = runtimeString(element, "kind");
    if (kind != u"bsdiff") {
        refuse();
    }
    const QString url = runtimeString(element, "url");
    if (const QUrl parsed(url, QUrl::StrictMode); !parsed.isValid() || parsed.scheme().isEmpty()) {
        refuse();
    }
    const QString sha256 = runtimeString(element, "sha256");
    if (!updrover::shared::isDigestText(sha256)) {
        refuse();
    }
    const auto length = runtimeOptionalInt64(runtimeMember(element, "length"));
    if (!length || *length < 0) {
        refuse();
    }
    return Json{{"fromVersion", jsonText(fromVersion)},
                {"kind", jsonText(kind)},
                {"url", jsonText(url)},
                {"sha256", jsonText(sha256)},
                {"length", *length}};
}

} // namespace

ReleaseArtifact::ReleaseArtifact(const Json &json)
{
    _kind = runtimeString(json, "kind");
    _url = receivedAbsoluteUrl(json, "url");
    _sha256 = runtimeString(json, "sha256");
    if (!updrover::shared::isDigestText(_sha256)) {
        refuseDescriptor(QStringLiteral("Artifact SHA-256 must use lowercase hexadecimal."));
    }
    const auto length = runtimeOptionalInt64(runtimeMember(json, "length"));
    if (!length || *length < 0) {
        refuseDescriptor(QStringLiteral("Artifact length must not be negative."));
    }
    _length = *length;
    _rawJSON = detail::sharedJson(Json{{"kind", jsonText(_kind)}, {"url", jsonText(_url.text)},
                                       {"sha256", jsonText(_sha256)}, {"length", _length}});
}

ReleaseDescriptor::ReleaseDescriptor(QByteArrayView jsonData)
{
    const Json root = detail::readReleaseDocument(jsonData);
    _schemaVersion = runtimeInt(root, "schemaVersion");
    if (_schemaVersion != 3) {
        refuseDescriptor(QStringLiteral("Release descriptor must use schema version 3."));
    }
    _packageId = runtimeString(root, "packageId").trimmed();
    _appName = runtimeString(root, "appName");
    _version = runtimeString(root, "version").trimmed();
    // Checked now, kept as text.
    static_cast<void>(DesktopVersion(_version));
    _buildNumber = runtimeOptionalInt64(runtimeMember(root, "buildNumber"));
    if (_buildNumber && *_buildNumber < 0) {
        refuseDescriptor(QStringLiteral("Build number must not be negative."));
    }
    _platform = runtimeString(root, "platform").trimmed();
    _channel = runtimeMember(root, "channel") ? runtimeString(root, "channel").trimmed()
                                              : updrover::shared::updaterChannel.toString();
    _artifact.emplace(detail::requiredObject(root, "artifact"));
    _install.emplace(detail::requiredObject(root, "install"), _platform, _artifact->kind());
    if (_artifact->kind() == u"pkgInstaller" && !_buildNumber) {
        refuseDescriptor(QStringLiteral("PKG release descriptors require a build number."));
    }
    if (const Json *signature = optionalObject(root, "signature")) {
        QString algorithm = runtimeString(*signature, "algorithm");
        QString publicKeyId = runtimeString(*signature, "publicKeyId");
        _signature = ReleaseSignature{std::move(algorithm), std::move(publicKeyId),
                                      runtimeStringAllowingEmpty(*signature, "value")};
    }
    _minimumUpdaterVersion = runtimeString(root, "minimumUpdaterVersion");
    static_cast<void>(DesktopVersion(_minimumUpdaterVersion));
    if (const Json *minimumOS = optionalObject(root, "minimumOS")) {
        for (const auto &[key, value] : minimumOS->items()) {
            const QString platform = QString::fromStdString(key).trimmed();
            const QString minimum = value.is_string() ? stringOf(value).trimmed() : QString();
            if (platform.isEmpty() || minimum.isEmpty()) {
                refuseDescriptor(QStringLiteral("Invalid minimum OS policy."));
            }
            // Keys equal once trimmed: the later value wins, at the earlier position.
            const auto same = std::find_if(_minimumOS.begin(), _minimumOS.end(),
                                           [&](const auto &entry) { return entry.first == platform; });
            if (same != _minimumOS.end()) {
                same->second = minimum;
            } else {
                _minimumOS.append({platform, minimum});
            }
        }
    }
    Json deltas = Json::array();
    if (const Json *received = runtimeMember(root, "deltaArtifacts")) {
        if (!received->is_array()) {
            refuseDescriptor(QStringLiteral("Delta artifacts must be a list."));
        }
        for (const Json &element : *received) {
            deltas.push_back(normalizedDelta(element));
        }
    }
    const auto generatedAt = RuntimeISO8601::date(runtimeString(root, "generatedAt"));
    if (!generatedAt) {
        refuseDescriptor(QStringLiteral("Invalid descriptor generation time."));
    }
    _generatedAt = *generatedAt;

    Json raw{{"schemaVersion", _schemaVersion},
                    {"packageId", jsonText(_packageId)},
                    {"appName", jsonText(_appName)},
                    {"version", jsonText(_version)},
                    {"platform", jsonText(_platform)},
                    {"channel", jsonText(_channel)},
                    {"artifact", _artifact->rawJSON()},
                    {"install", _install->rawJSON()},
                    {"minimumUpdaterVersion", jsonText(_minimumUpdaterVersion)},
                    {"generatedAt", jsonText(RuntimeISO8601::string(_generatedAt))}};
    if (_buildNumber) {
        raw["buildNumber"] = *_buildNumber;
    }
    if (_signature) {
        raw["signature"] = Json{{"algorithm", jsonText(_signature->algorithm)},
                                     {"publicKeyId", jsonText(_signature->publicKeyId)},
                                     {"value", jsonText(_signature->value)}};
    }
    if (!_minimumOS.isEmpty()) {
        Json entries = Json::object();
        for (const auto &[platform, minimum] : _minimumOS) {
            entries[updrover::shared::jsonStringFromUtf16(platform)] = jsonText(minimum);
        }
        raw["minimumOS"] = std::move(entries);
    }
    if (!deltas.empty()) {
        raw["deltaArtifacts"] = deltas;
    }
    _deltaArtifacts = detail::sharedJson(std::move(deltas));
    _rawJSON = detail::sharedJson(std::move(raw));
}

QByteArray ReleaseDescriptor::canonicalSignatureBytes() const
{
    Json json = *_rawJSON;
    if (_signature) {
        json["signature"]["value"] = "";
    }
    return updrover::shared::canonicalJsonBytes(json);
}

std::optional<RuntimeOutcome> ReleaseDescriptor::bindingOutcome(const ReleaseIndexItem &indexItem,
                                                                const QString &expectedPackageId) const
{
    if (_packageId != expectedPackageId) {
        return RuntimeOutcome::packageIdentityMismatch;
    }
    if (_version != indexItem.version() || _buildNumber != indexItem.buildNumber()
        || _platform != indexItem.platform() || _channel != indexItem.channel()) {
        return RuntimeOutcome::invalidDescriptor;
    }
    return std::nullopt;
}

namespace UpdatePolicy {

std::optional<RuntimeOutcome>
descriptorOutcome(const ReleaseDescriptor &descriptor, const DesktopVersion &currentUpdaterVersion,
                  const QString &platform,
                  const std::function<bool(const QString &platform, const QString &minimum)> &minimumOSSupported)
{
    const DesktopVersion minimumUpdater(descriptor.minimumUpdaterVersion());
    if (currentUpdaterVersion < minimumUpdater) {
        return RuntimeOutcome::unsupportedMinimumUpdater;
    }
    for (const auto &[name, minimum] : descriptor.minimumOS()) {
        if (name == platform && !minimumOSSupported(platform, minimum)) {
            return RuntimeOutcome::unsupportedMinimumOS;
        }
    }
    return RuntimeOutcome::updateAvailable;
}

} // namespace UpdatePolicy

} // namespace qv::updroverkit

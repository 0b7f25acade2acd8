#include "release_descriptor.h"

#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/release_instant.h"
#include "packages/updrover/shared/updater_identity.h"
#include "packages/updrover/src/core/release_json_fields.h"
#include "packages/updrover/src/core/release_url.h"
#include "packages/updrover/src/core/update_errors.h"

#include <QSet>
#include <QTimeZone>

namespace qv::updrover {

using detail::jsonText;
using detail::ReleaseJsonFields;
using detail::textOf;

namespace {

const QString descriptorDocument = QStringLiteral("release.json");

[[noreturn]] void invalid(const QString &message)
{
    throw UpdateFormatError(message);
}

void require(bool condition, const char *message)
{
    if (!condition) {
        invalid(QString::fromLatin1(message));
    }
}

// Absent or null: empty. A list of strings, in order; `name` is the member's path.
QStringList stringList(const ReleaseJsonFields &fields, const char *key, const char *name)
{
    QStringList list;
    if (const Json *value = fields.list(key)) {
        for (const Json &element : *value) {
            if (!element.is_string()) {
                invalid(QStringLiteral("release.json %1 must contain only strings.").arg(QLatin1StringView(name)));
            }
            list.append(textOf(element));
        }
    }
    return list;
}

Json stringListJson(const QStringList &list)
{
    Json json = Json::array();
    for (const QString &text : list) {
        json.push_back(jsonText(text));
    }
    return json;
}

bool isAbsoluteUrl(const QUrl &url)
{
    return !url.scheme().isEmpty() && !url.hasFragment();
}

bool isThumbprint(QStringView text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               const char16_t u = c.unicode();
               return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
           });
}

bool containsAnyOf(QStringView text, QStringView characters)
{
    return std::any_of(text.begin(), text.end(), [&](QChar c) { return characters.contains(c); });
}

bool isSafeWindowsExecutablePath(const QString &path)
{
    const QString slashed = QString(path).replace(u'\\', u'/');
    if (slashed.trimmed().isEmpty() || slashed.startsWith(u'/')) {
        return false;
    }
    if (slashed.size() >= 2 && slashed[1] == u':' && slashed[0].isLetter() && slashed[0].unicode() < 0x80) {
        return false;
    }
    for (const QStringView segment : QStringView(slashed).split(u'/')) {
        if (segment.isEmpty() || segment == u"." || segment == u".." || segment.endsWith(u'.')
            || segment.endsWith(u' ') || containsAnyOf(segment, u":*?\"<>|")) {
            return false;
        }
    }
    return slashed.endsWith(u".exe", Qt::CaseInsensitive);
}

bool isSimpleFileName(const QString &name)
{
    return !name.trimmed().isEmpty() && name != u"." && name != u".." && !containsAnyOf(name, u"\\/:*?\"<>|")
           && !name.endsWith(u'.') && !name.endsWith(u' ');
}

// The text form of a minimumOS value: strings as they are, numbers and booleans as
// their JSON text, null as the empty text. Lists and objects have none.
std::optional<QString> minimumOSText(const Json &value)
{
    if (value.is_string()) {
        return textOf(value);
    }
    if (value.is_null()) {
        return QString();
    }
    if (value.is_number() || value.is_boolean()) {
        return QString::fromStdString(value.dump());
    }
    return std::nullopt;
}

} // namespace

ReleaseArtifact ReleaseArtifact::fromJson(const Json &json)
{
    const ReleaseJsonFields fields(json, descriptorDocument, QStringLiteral("artifact."));
    ReleaseArtifact artifact;
    artifact.kind = fields.string("kind").value_or(QString());
    artifact.url = parseReleaseUrl(fields.string("url").value_or(QString()));
    artifact.sha256 = fields.string("sha256").value_or(QString());
    artifact.length = fields.integer("length").value_or(-1);
    return artifact;
}

Json ReleaseArtifact::toJson() const
{
    return Json{{"kind", jsonText(kind)},
                {"url", jsonText(releaseUrlText(url))},
                {"sha256", jsonText(sha256)},
                {"length", length}};
}

void ReleaseArtifact::validate() const
{
    static const QStringList kinds{"zip", "dmg", "pkgInstaller", "innoInstaller"};
    if (!kinds.contains(kind)) {
        invalid(QStringLiteral("Unsupported release artifact kind: %1").arg(kind));
    }
    require(isAbsoluteUrl(url), "release.json artifact.url must be absolute.");
    require(shared::isDigestText(sha256), "release.json artifact.sha256 must be 64 lowercase hex characters.");
    require(length >= 0, "release.json artifact.length is required.");
}

ReleaseDeltaArtifact ReleaseDeltaArtifact::fromJson(const Json &json)
{
    const ReleaseJsonFields fields(json, descriptorDocument, QStringLiteral("deltaArtifacts."));
    ReleaseDeltaArtifact delta;
    delta.fromVersion = fields.string("fromVersion").value_or(QString());
    delta.kind = fields.string("kind").value_or(QString());
    delta.url = parseReleaseUrl(fields.string("url").value_or(QString()));
    delta.sha256 = fields.string("sha256").value_or(QString());
    delta.length = fields.integer("length").value_or(-1);
    return delta;
}

Json ReleaseDeltaArtifact::toJson() const
{
    return Json{{"fromVersion", jsonText(fromVersion)},
                {"kind", jsonText(kind)},
                {"url", jsonText(releaseUrlText(url))},
                {"sha256", jsonText(sha256)},
                {"length", length}};
}

void ReleaseDeltaArtifact::validate() const
{
    require(!fromVersion.trimmed().isEmpty(), "release.json deltaArtifacts.fromVersion is required.");
    if (kind != u"bsdiff") {
        invalid(QStringLiteral("Unsupported release delta artifact kind: %1").arg(kind));
    }
    require(isAbsoluteUrl(url), "release.json deltaArtifacts.url must be absolute.");
    require(shared::isDigestText(sha256), "release.json deltaArtifacts.sha256 must be 64 lowercase hex characters.");
    require(length >= 0, "release.json deltaArtifacts.length is required.");
}

ReleaseMacOSDmgInstall ReleaseMacOSDmgInstall::fromJson(const Json &json)
{
    const ReleaseJsonFields fields(json, descriptorDocument, QStringLiteral("install.macosDmg."));
    ReleaseMacOSDmgInstall dmg;
    dmg.appBundleName = fields.string("appBundleName").value_or(QString());
    dmg.verifyPrimarySignature = fields.boolean("verifyPrimarySignature").value_or(true);
    return dmg;
}

Json ReleaseMacOSDmgInstall::toJson() const
{
    return Json{{"appBundleName", jsonText(appBundleName)}, {"verifyPrimarySignature", verifyPrimarySignature}};
}

void ReleaseMacOSDmgInstall::validate() const
{
    require(appBundleName.endsWith(u".app") && !appBundleName.contains(u'/'),
            "release.json install.macosDmg.appBundleName must be a simple .app name.");
}

QString ReleaseMacOSPkgInstall::effectiveLaunchMode() const
{
    return launchMode == u"installerApp" ? QStringLiteral("privilegedInstallerTool") : launchMode;
}

ReleaseMacOSPkgInstall ReleaseMacOSPkgInstall::fromJson(const Json &json)
{
    const ReleaseJsonFields fields(json, descriptorDocument, QStringLiteral("install.macosPkg."));
    ReleaseMacOSPkgInstall pkg;
    pkg.launchMode = fields.string("launchMode").value_or(QStringLiteral("installerApp"));
    pkg.expectedPackageIds = stringList(fields, "expectedPackageIds", "install.macosPkg.expectedPackageIds");
    pkg.relaunchAfterInstall = fields.boolean("relaunchAfterInstall").value_or(false);
    return pkg;
}

Json ReleaseMacOSPkgInstall::toJson() const
{
    return Json{{"launchMode", jsonText(launchMode)},
                {"expectedPackageIds", stringListJson(expectedPackageIds)},
                {"relaunchAfterInstall", relaunchAfterInstall}};
}

void ReleaseMacOSPkgInstall::validate() const
{
    require(effectiveLaunchMode() == u"privilegedInstallerTool",
            "release.json install.macosPkg.launchMode must be privilegedInstallerTool.");
    require(!expectedPackageIds.isEmpty(), "release.json install.macosPkg.expectedPackageIds must not be empty.");
}

ReleaseAuthenticodePolicy ReleaseAuthenticodePolicy::fromJson(const Json &json)
{
    const ReleaseJsonFields fields(json, descriptorDocument, QStringLiteral("install.inno.authenticode."));
    ReleaseAuthenticodePolicy policy;
    policy.required = fields.boolean("required").value_or(false);
    policy.sha256Thumbprints = stringList(fields, "sha256Thumbprints", "install.inno.authenticode.sha256Thumbprints");
    return policy;
}

Json ReleaseAuthenticodePolicy::toJson() const
{
    Json json{{"required", required}};
    if (!sha256Thumbprints.isEmpty()) {
        json["sha256Thumbprints"] = stringListJson(sha256Thumbprints);
    }
    return json;
}

void ReleaseAuthenticodePolicy::validate() const
{
    require(!required || !sha256Thumbprints.isEmpty(),
            "release.json install.inno.authenticode.sha256Thumbprints is required when Authenticode is required.");
    QSet<QString> seen;
    for (const QString &thumbprint : sha256Thumbprints) {
        require(isThumbprint(thumbprint), "release.json Authenticode SHA-256 thumbprints must be 64 hex characters.");
        const QString folded = thumbprint.toLower();
        require(!seen.contains(folded), "release.json Authenticode SHA-256 thumbprints must be unique.");
        seen.insert(folded);
    }
}

ReleaseInnoInstall ReleaseInnoInstall::fromJson(const Json &json)
{
    const ReleaseJsonFields fields(json, descriptorDocument, QStringLiteral("install.inno."));
    ReleaseInnoInstall inno;
    inno.silentArgs = stringList(fields, "silentArgs", "install.inno.silentArgs");
    inno.inheritInstallDirectory = fields.boolean("inheritInstallDirectory").value_or(true);
    inno.installedExecutableRelativePath = fields.string("installedExecutableRelativePath").value_or(QString());
    inno.installedExecutableSha256 = fields.string("installedExecutableSha256").value_or(QString());
    inno.logFileName = fields.string("logFileName").value_or(inno.logFileName);
    inno.relaunchAfterInstall = fields.boolean("relaunchAfterInstall").value_or(true);
    inno.requiresElevation = fields.string("requiresElevation").value_or(QString());
    if (const Json *authenticode = fields.object("authenticode")) {
        inno.authenticode = ReleaseAuthenticodePolicy::fromJson(*authenticode);
    }
    return inno;
}

Json ReleaseInnoInstall::toJson() const
{
    return Json{{"silentArgs", stringListJson(silentArgs)},
                {"inheritInstallDirectory", inheritInstallDirectory},
                {"installedExecutableRelativePath", jsonText(installedExecutableRelativePath)},
                {"installedExecutableSha256", jsonText(installedExecutableSha256)},
                {"logFileName", jsonText(logFileName)},
                {"relaunchAfterInstall", relaunchAfterInstall},
                {"requiresElevation", jsonText(requiresElevation)},
                {"authenticode", authenticode.toJson()}};
}

void ReleaseInnoInstall::validate() const
{
    static const QStringList safeArguments{"/CLOSEAPPLICATIONS", "/FORCECLOSEAPPLICATIONS", "/NOCANCEL", "/NORESTART",
                                           "/SILENT",            "/SP-",                    "/SUPPRESSMSGBOXES",
                                           "/VERYSILENT"};
    QSet<QString> seen;
    for (const QString &argument : silentArgs) {
        require(safeArguments.contains(argument) && !seen.contains(argument),
                "release.json install.inno.silentArgs must contain only unique, fixed safe arguments.");
        seen.insert(argument);
    }
    require(seen.contains(QStringLiteral("/VERYSILENT")) != seen.contains(QStringLiteral("/SILENT"))
                && seen.contains(QStringLiteral("/NORESTART")),
            "release.json install.inno.silentArgs must include exactly one silent mode and /NORESTART.");
    require(inheritInstallDirectory, "release.json install.inno requires inherited install directory.");
    require(isSafeWindowsExecutablePath(installedExecutableRelativePath),
            "release.json install.inno.installedExecutableRelativePath must be a safe relative Windows executable path.");
    require(shared::isDigestText(installedExecutableSha256),
            "release.json install.inno.installedExecutableSha256 must be 64 lowercase hex characters.");
    require(isSimpleFileName(logFileName), "release.json install.inno.logFileName must be a simple file name.");
    require(requiresElevation == u"always",
            "release.json install.inno requires protected elevation with requiresElevation=always.");
    authenticode.validate();
    require(authenticode.required, "release.json install.inno requires Authenticode verification.");
}

ReleaseInstall ReleaseInstall::fromJson(const Json &json)
{
    const ReleaseJsonFields fields(json, descriptorDocument, QStringLiteral("install."));
    ReleaseInstall install;
    install.strategy = fields.string("strategy").value_or(QString()).trimmed();
    if (const Json *inno = fields.object("inno")) {
        install.inno = ReleaseInnoInstall::fromJson(*inno);
    }
    if (const Json *dmg = fields.object("macosDmg")) {
        install.macosDmg = ReleaseMacOSDmgInstall::fromJson(*dmg);
    }
    if (const Json *pkg = fields.object("macosPkg")) {
        install.macosPkg = ReleaseMacOSPkgInstall::fromJson(*pkg);
    }
    return install;
}

Json ReleaseInstall::toJson() const
{
    Json json{{"strategy", jsonText(strategy)}};
    if (inno) {
        json["inno"] = inno->toJson();
    }
    if (macosDmg) {
        json["macosDmg"] = macosDmg->toJson();
    }
    if (macosPkg) {
        json["macosPkg"] = macosPkg->toJson();
    }
    return json;
}

void ReleaseInstall::validate(const QString &artifactKind, const QString &platform) const
{
    require(!strategy.isEmpty(), "release.json install.strategy is required.");
    if (artifactKind == u"innoInstaller") {
        require(strategy == u"innoInstaller", "release.json innoInstaller artifacts require install.strategy innoInstaller.");
    }
    if (artifactKind == u"dmg") {
        require(platform == u"macos" && strategy == u"wholeBundleReplace",
                "release.json dmg artifacts are only supported for macos wholeBundleReplace.");
        require(macosDmg.has_value(), "release.json install.macosDmg is required for dmg artifacts.");
        macosDmg->validate();
    }
    if (artifactKind == u"pkgInstaller") {
        require(platform == u"macos" && strategy == u"pkgInstaller",
                "release.json pkgInstaller artifacts require install.strategy pkgInstaller on macos.");
        require(macosPkg.has_value(), "release.json install.macosPkg is required for pkgInstaller.");
        macosPkg->validate();
    }
    if (strategy == u"pkgInstaller") {
        require(artifactKind == u"pkgInstaller",
                "release.json pkgInstaller strategy is only supported for pkgInstaller artifacts.");
    }
    if (strategy == u"innoInstaller") {
        require(platform == u"windows" && artifactKind == u"innoInstaller",
                "release.json innoInstaller is only supported for windows installer artifacts.");
        require(inno.has_value(), "release.json install.inno is required for innoInstaller.");
        inno->validate();
    }
}

ReleaseDescriptor ReleaseDescriptor::fromJson(const Json &json)
{
    if (!json.is_object()) {
        invalid(QStringLiteral("release.json must be a JSON object."));
    }
    const ReleaseJsonFields fields(json, descriptorDocument);
    ReleaseDescriptor descriptor;
    descriptor.schemaVersion = fields.integer("schemaVersion").value_or(0);
    descriptor.packageId = fields.string("packageId").value_or(QString()).trimmed();
    descriptor.appName = fields.string("appName").value_or(QString());
    descriptor.version = fields.string("version").value_or(QString()).trimmed();
    descriptor.buildNumber = fields.integer("buildNumber");
    descriptor.platform = fields.string("platform").value_or(QString()).trimmed();
    descriptor.channel = fields.string("channel").value_or(shared::updaterChannel.toString()).trimmed();
    const Json emptyObject = Json::object();
    const Json *artifact = fields.object("artifact");
    descriptor.artifact = ReleaseArtifact::fromJson(artifact ? *artifact : emptyObject);
    const Json *install = fields.object("install");
    descriptor.install = ReleaseInstall::fromJson(install ? *install : emptyObject);
    if (const Json *minimumOS = fields.object("minimumOS")) {
        for (const auto &[key, value] : minimumOS->items()) {
            const QString platform = QString::fromStdString(key).trimmed();
            const auto text = minimumOSText(value);
            if (platform.isEmpty() || !text || text->trimmed().isEmpty()) {
                invalid(QStringLiteral("release.json minimumOS entries must use non-empty strings."));
            }
            // Keys equal once trimmed: the later value wins, at the earlier position.
            const auto same = std::find_if(descriptor.minimumOS.begin(), descriptor.minimumOS.end(),
                                           [&](const auto &entry) { return entry.first == platform; });
            if (same != descriptor.minimumOS.end()) {
                same->second = text->trimmed();
            } else {
                descriptor.minimumOS.append({platform, text->trimmed()});
            }
        }
    }
    if (const Json *deltas = fields.list("deltaArtifacts")) {
        for (const Json &delta : *deltas) {
            if (!delta.is_object()) {
                invalid(QStringLiteral("release.json deltaArtifacts entries must be objects."));
            }
            descriptor.deltaArtifacts.append(ReleaseDeltaArtifact::fromJson(delta));
        }
    }
    if (const Json *signature = fields.object("signature")) {
        descriptor.signature = ReleaseSignature::fromJson(*signature);
    }
    descriptor.minimumUpdaterVersion = fields.string("minimumUpdaterVersion").value_or(QString());
    if (const auto generatedAt = fields.string("generatedAt")) {
        const auto instant = shared::readIsoDateTime(*generatedAt, QTimeZone::systemTimeZone());
        if (!instant) {
            invalid(QStringLiteral("Invalid date format: %1").arg(*generatedAt));
        }
        descriptor.generatedAt = *instant;
    }
    descriptor.validate();
    return descriptor;
}

void ReleaseDescriptor::validate() const
{
    if (schemaVersion != 3) {
        invalid(QStringLiteral("Unsupported release descriptor schema version: %1").arg(schemaVersion));
    }
    require(!packageId.trimmed().isEmpty(), "release.json packageId is required.");
    require(!appName.trimmed().isEmpty(), "release.json appName is required.");
    require(!version.trimmed().isEmpty(), "release.json version is required.");
    require(!platform.trimmed().isEmpty(), "release.json platform is required.");
    require(!channel.trimmed().isEmpty(), "release.json channel is required.");
    require(!buildNumber || *buildNumber >= 0, "release.json buildNumber must be zero or greater when provided.");
    require(artifact.kind != u"pkgInstaller" || buildNumber.has_value(),
            "release.json buildNumber is required for pkgInstaller artifacts.");
    artifact.validate();
    for (const ReleaseDeltaArtifact &delta : deltaArtifacts) {
        delta.validate();
    }
    install.validate(artifact.kind, platform);
}

Json ReleaseDescriptor::toJson() const
{
    Json json = Json::object();
    json["schemaVersion"] = schemaVersion;
    json["packageId"] = jsonText(packageId);
    json["appName"] = jsonText(appName);
    json["version"] = jsonText(version);
    if (buildNumber) {
        json["buildNumber"] = *buildNumber;
    }
    json["platform"] = jsonText(platform);
    json["channel"] = jsonText(channel);
    json["artifact"] = artifact.toJson();
    json["install"] = install.toJson();
    if (signature) {
        json["signature"] = signature->toJson();
    }
    json["minimumUpdaterVersion"] = jsonText(minimumUpdaterVersion);
    if (!minimumOS.isEmpty()) {
        Json entries = Json::object();
        for (const auto &[platformName, minimum] : minimumOS) {
            entries[shared::jsonStringFromUtf16(platformName)] = jsonText(minimum);
        }
        json["minimumOS"] = std::move(entries);
    }
    if (!deltaArtifacts.isEmpty()) {
        Json deltas = Json::array();
        for (const ReleaseDeltaArtifact &delta : deltaArtifacts) {
            deltas.push_back(delta.toJson());
        }
        json["deltaArtifacts"] = std::move(deltas);
    }
    json["generatedAt"] = jsonText(shared::releaseInstantText(generatedAt));
    return json;
}

Json ReleaseDescriptor::toCanonicalSignatureJson() const
{
    Json json = toJson();
    if (signature) {
        json["signature"] = signature->copyWith().toJson();
    }
    return shared::sortJsonValue(json);
}

QByteArray ReleaseDescriptor::canonicalSignatureBytes() const
{
    return shared::canonicalJsonBytes(toCanonicalSignatureJson());
}

std::optional<QString> ReleaseDescriptor::minimumOSForPlatform() const
{
    for (const auto &[platformName, minimum] : minimumOS) {
        if (platformName == shared::updaterPlatform) {
            return minimum;
        }
    }
    return std::nullopt;
}

void verifyArtifactUrl(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (scheme != u"https" && scheme != u"http" && scheme != u"file") {
        throw UpdateUnsupportedError(QStringLiteral("Unsupported update URL scheme: %1").arg(scheme));
    }
    if (scheme != u"file" && url.host().isEmpty()) {
        throw UpdateFormatError(
            QStringLiteral("Artifact URL must be exact and absolute: %1").arg(releaseUrlText(url)));
    }
}

} // namespace qv::updrover

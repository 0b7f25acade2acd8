#include "release_install.h"

#include "packages/updrover/macos/UpdroverKit/release_reading.h"
#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/shared/digest.h"
#include "runtime/core/json.h"

#include <QSet>
#include <QStringList>

namespace qv::updroverkit {

using detail::jsonText;
using detail::optionalObject;
using detail::refuseDescriptor;

namespace {

Json listJson(const QStringList &list)
{
    Json json = Json::array();
    for (const QString &text : list) {
        json.push_back(jsonText(text));
    }
    return json;
}

QStringList listOf(const Json &json)
{
    QStringList list;
    for (const Json &element : json) {
        list.append(QString::fromStdString(element.get<std::string>()));
    }
    return list;
}

QString textOf(const Json &json, const char *key)
{
    return QString::fromStdString(json.at(key).get<std::string>());
}

Json readInno(const Json &inno)
{
    Json block = Json::object();
    block["silentArgs"] = listJson(runtimeStringList(runtimeMember(inno, "silentArgs"), "silentArgs"));
    block["inheritInstallDirectory"] = runtimeOptionalBool(runtimeMember(inno, "inheritInstallDirectory"), true);
    block["installedExecutableRelativePath"] = jsonText(runtimeString(inno, "installedExecutableRelativePath"));
    block["installedExecutableSha256"] = jsonText(runtimeString(inno, "installedExecutableSha256"));
    block["logFileName"] =
        jsonText(runtimeOptionalString(runtimeMember(inno, "logFileName"), QStringLiteral("updrover_inno_install.log")));
    block["relaunchAfterInstall"] = runtimeOptionalBool(runtimeMember(inno, "relaunchAfterInstall"), true);
    block["requiresElevation"] = jsonText(runtimeOptionalString(runtimeMember(inno, "requiresElevation"), QString()));
    Json authenticode{{"required", false}};
    if (const Json *policy = optionalObject(inno, "authenticode")) {
        authenticode["required"] = runtimeOptionalBool(runtimeMember(*policy, "required"), false);
        const QStringList thumbprints =
            runtimeStringList(runtimeMember(*policy, "sha256Thumbprints"), "sha256Thumbprints", QStringList());
        if (!thumbprints.isEmpty()) {
            authenticode["sha256Thumbprints"] = listJson(thumbprints);
        }
    }
    block["authenticode"] = std::move(authenticode);
    return block;
}

Json readDmg(const Json &dmg)
{
    Json block = Json::object();
    block["appBundleName"] = jsonText(runtimeString(dmg, "appBundleName"));
    block["verifyPrimarySignature"] = runtimeOptionalBool(runtimeMember(dmg, "verifyPrimarySignature"), true);
    return block;
}

Json readPkg(const Json &pkg, QString &receivedLaunchMode)
{
    receivedLaunchMode = runtimeOptionalString(runtimeMember(pkg, "launchMode"), QStringLiteral("installerApp"));
    Json block = Json::object();
    block["launchMode"] = jsonText(receivedLaunchMode == u"installerApp" ? QStringLiteral("privilegedInstallerTool")
                                                                          : receivedLaunchMode);
    block["expectedPackageIds"] =
        listJson(runtimeStringList(runtimeMember(pkg, "expectedPackageIds"), "expectedPackageIds", QStringList()));
    block["relaunchAfterInstall"] = runtimeOptionalBool(runtimeMember(pkg, "relaunchAfterInstall"), false);
    return block;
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

bool isSafeRelativeExecutablePath(const QString &path)
{
    if (path.startsWith(u'/')) {
        return false;
    }
    const auto isAsciiLetter = [](QChar c) {
        return (c.unicode() >= u'a' && c.unicode() <= u'z') || (c.unicode() >= u'A' && c.unicode() <= u'Z');
    };
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == u':') {
        return false;
    }
    if (!path.toLower().endsWith(u".exe")) {
        return false;
    }
    const QString slashed = QString(path).replace(u'\\', u'/');
    for (const QStringView piece : QStringView(slashed).split(u'/')) {
        if (piece.isEmpty() || piece == u"." || piece == u".." || piece.endsWith(u'.') || piece.endsWith(u' ')
            || containsAnyOf(piece, u":*?\"<>|")) {
            return false;
        }
    }
    return true;
}

bool isSimpleFileName(const QString &name)
{
    return !name.trimmed().isEmpty() && name != u"." && name != u".." && !containsAnyOf(name, u"\\/:*?\"<>|")
           && !name.endsWith(u'.') && !name.endsWith(u' ');
}

bool innoRulesHold(const Json &inno, const QString &platform, const QString &strategy)
{
    if (platform != u"windows" || strategy != u"innoInstaller") {
        return false;
    }
    static const QStringList safeArguments{"/CLOSEAPPLICATIONS", "/FORCECLOSEAPPLICATIONS", "/NOCANCEL", "/NORESTART",
                                           "/SILENT",            "/SP-",                    "/SUPPRESSMSGBOXES",
                                           "/VERYSILENT"};
    const QStringList arguments = listOf(inno.at("silentArgs"));
    const QSet<QString> unique(arguments.begin(), arguments.end());
    if (unique.size() != arguments.size()
        || !std::all_of(arguments.begin(), arguments.end(), [](const QString &a) { return safeArguments.contains(a); })
        || unique.contains(QStringLiteral("/VERYSILENT")) == unique.contains(QStringLiteral("/SILENT"))
        || !unique.contains(QStringLiteral("/NORESTART"))) {
        return false;
    }
    if (!inno.at("inheritInstallDirectory").get<bool>()
        || !isSafeRelativeExecutablePath(textOf(inno, "installedExecutableRelativePath"))
        || !updrover::shared::isDigestText(textOf(inno, "installedExecutableSha256"))
        || !isSimpleFileName(textOf(inno, "logFileName")) || textOf(inno, "requiresElevation") != u"always") {
        return false;
    }
    const Json &authenticode = inno.at("authenticode");
    if (!authenticode.at("required").get<bool>() || !authenticode.contains("sha256Thumbprints")) {
        return false;
    }
    QSet<QString> seen;
    for (const QString &thumbprint : listOf(authenticode.at("sha256Thumbprints"))) {
        const QString folded = thumbprint.toLower();
        if (!isThumbprint(thumbprint) || seen.contains(folded)) {
            return false;
        }
        seen.insert(folded);
    }
    return true;
}

} // namespace

ReleaseInstall::ReleaseInstall(const Json &json, const QString &platform, const QString &artifactKind)
{
    _strategy = runtimeString(json, "strategy").trimmed();
    Json normalized{{"strategy", jsonText(_strategy)}};
    static const QStringList kinds{"zip", "dmg", "pkgInstaller", "innoInstaller"};
    if (!kinds.contains(artifactKind)) {
        throw RuntimeError::outcome(RuntimeOutcome::unsupportedArtifactKind,
                                    QStringLiteral("Unsupported artifact kind %1.").arg(artifactKind));
    }
    if (const Json *inno = optionalObject(json, "inno")) {
        normalized["inno"] = readInno(*inno);
    }
    if (const Json *dmg = optionalObject(json, "macosDmg")) {
        normalized["macosDmg"] = readDmg(*dmg);
    }
    std::optional<QString> receivedLaunchMode;
    if (const Json *pkg = optionalObject(json, "macosPkg")) {
        receivedLaunchMode.emplace();
        normalized["macosPkg"] = readPkg(*pkg, *receivedLaunchMode);
    }

    if (_strategy == u"pkgInstaller" && artifactKind != u"pkgInstaller") {
        refuseDescriptor(QStringLiteral("PKG strategy requires a PKG artifact."));
    }
    if (_strategy == u"innoInstaller" && (platform != u"windows" || artifactKind != u"innoInstaller")) {
        refuseDescriptor(QStringLiteral("Inno strategy requires a Windows installer artifact."));
    }
    if (artifactKind == u"dmg") {
        const Json *dmg = normalized.contains("macosDmg") ? &normalized.at("macosDmg") : nullptr;
        const QString bundle = dmg ? textOf(*dmg, "appBundleName") : QString();
        if (platform != u"macos" || _strategy != u"wholeBundleReplace" || !dmg || !bundle.endsWith(u".app")
            || bundle.contains(u'/')) {
            refuseDescriptor(QStringLiteral("Invalid macOS DMG install metadata."));
        }
    }
    if (artifactKind == u"pkgInstaller") {
        const Json *pkg = normalized.contains("macosPkg") ? &normalized.at("macosPkg") : nullptr;
        if (platform != u"macos" || _strategy != u"pkgInstaller" || !pkg
            || textOf(*pkg, "launchMode") != u"privilegedInstallerTool" || pkg->at("expectedPackageIds").empty()) {
            refuseDescriptor(QStringLiteral("Invalid macOS PKG install metadata."));
        }
    }
    if (artifactKind == u"innoInstaller") {
        if (!normalized.contains("inno") || !innoRulesHold(normalized.at("inno"), platform, _strategy)) {
            refuseDescriptor(QStringLiteral("Invalid Windows Inno install metadata."));
        }
    }

    Json raw = normalized;
    if (receivedLaunchMode) {
        raw["macosPkg"]["launchMode"] = jsonText(*receivedLaunchMode);
    }
    _normalizedJSON = detail::sharedJson(std::move(normalized));
    _rawJSON = detail::sharedJson(std::move(raw));
}

} // namespace qv::updroverkit

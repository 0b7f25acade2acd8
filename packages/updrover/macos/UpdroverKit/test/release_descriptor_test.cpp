#include "packages/updrover/macos/UpdroverKit/release_descriptor.h"
#include "packages/updrover/macos/UpdroverKit/test/runtime_failure.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv::updroverkit {
namespace {

using test::runtimeFailure;

const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

// A descriptor the native reader accepts; the cases below change it.
Json baseDescriptor()
{
    return Json{{"schemaVersion", 3},
                {"packageId", "com.quorvane.app"},
                {"appName", "Quorvane.app"},
                {"version", "1.5.0"},
                {"buildNumber", 150},
                {"platform", "macos"},
                {"channel", "stable"},
                {"artifact", {{"kind", "zip"}, {"url", "https://feed.test/1.5.0/Quorvane.zip"}, {"sha256", digestA}, {"length", 1024}}},
                {"install", {{"strategy", "wholeBundleReplace"}}},
                {"minimumUpdaterVersion", "3.2.0"},
                {"generatedAt", "2025-05-01T10:00:00Z"}};
}

// The base with `change` applied.
Json changed(const std::function<void(Json &)> &change)
{
    Json json = baseDescriptor();
    change(json);
    return json;
}

ReleaseDescriptor read(const Json &json)
{
    return ReleaseDescriptor(QByteArray::fromStdString(json.dump()));
}

QString readFailure(const Json &json)
{
    return runtimeFailure([&] { read(json); });
}

TEST(NativeReleaseDescriptor, RefusesInReadingOrderWithTheNativeMessages)
{
    const auto without = [](const char *key) { return changed([key](Json &j) { j.erase(key); }); };
    const auto with = [](const char *key, Json value) { return changed([=](Json &j) { j[key] = value; }); };
    const auto withArtifact = [](const char *key, Json value) { return changed([=](Json &j) { j["artifact"][key] = value; }); };
    const auto pkg = [](Json &j) {
        j["artifact"]["kind"] = "pkgInstaller";
        j["install"] = {{"strategy", "pkgInstaller"}, {"macosPkg", {{"expectedPackageIds", {"com.quorvane.pkg"}}}}};
    };

    const struct {
        const char *name;
        Json document;
        const char *failure;
    } cases[] = {
        {"valid", baseDescriptor(), "ok"},
        {"schema 3.0", with("schemaVersion", 3.0), "ok"},
        {"schema true", with("schemaVersion", true), "invalidDescriptor: Expected integer."},
        {"no schema", without("schemaVersion"), "invalidDescriptor: Expected integer schemaVersion."},
        {"schema 2", with("schemaVersion", 2), "invalidDescriptor: Release descriptor must use schema version 3."},
        {"blank package", with("packageId", " \n"), "invalidDescriptor: Expected string packageId."},
        {"no app name", without("appName"), "invalidDescriptor: Expected string appName."},
        {"version not a version", with("version", "1.5"), "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"version with build metadata", with("version", "1.5.0+150"), "ok"},
        {"null build", with("buildNumber", nullptr), "invalidDescriptor: Expected integer."},
        {"negative build", with("buildNumber", -1), "invalidDescriptor: Build number must not be negative."},
        {"build 150.0", with("buildNumber", 150.0), "ok"},
        {"no platform", without("platform"), "invalidDescriptor: Expected string platform."},
        {"null channel", with("channel", nullptr), "invalidDescriptor: Expected string channel."},
        {"blank channel", with("channel", "  "), "invalidDescriptor: Expected string channel."},
        {"no channel", without("channel"), "ok"},
        {"no artifact", without("artifact"), "invalidDescriptor: Expected JSON object."},
        {"artifact kind absent", changed([](Json &j) { j["artifact"].erase("kind"); }),
         "invalidDescriptor: Expected string kind."},
        {"relative url", withArtifact("url", "Quorvane.zip"), "invalidDescriptor: Expected absolute URL url."},
        {"url with fragment", withArtifact("url", "https://feed.test/Quorvane.zip#part"), "ok"},
        {"ftp url", withArtifact("url", "ftp://feed.test/Quorvane.zip"), "ok"},
        {"upper-case digest", withArtifact("sha256", std::string(64, 'A')),
         "invalidDescriptor: Artifact SHA-256 must use lowercase hexadecimal."},
        {"no length", changed([](Json &j) { j["artifact"].erase("length"); }),
         "invalidDescriptor: Artifact length must not be negative."},
        {"null length", withArtifact("length", nullptr), "invalidDescriptor: Expected integer."},
        {"negative length", withArtifact("length", -1), "invalidDescriptor: Artifact length must not be negative."},
        {"no install", without("install"), "invalidDescriptor: Expected JSON object."},
        {"unknown kind", withArtifact("kind", "ZIP"), "unsupportedArtifactKind: Unsupported artifact kind ZIP."},
        {"pkg without build", changed([&](Json &j) { pkg(j); j.erase("buildNumber"); }),
         "invalidDescriptor: PKG release descriptors require a build number."},
        {"pkg without build and a bad install block",
         changed([&](Json &j) { pkg(j); j.erase("buildNumber"); j["install"]["macosPkg"]["launchMode"] = "open"; }),
         "invalidDescriptor: Invalid macOS PKG install metadata."},
        {"null signature", with("signature", nullptr), "invalidDescriptor: Expected JSON object."},
        {"signature without key id", with("signature", Json{{"algorithm", "ed25519"}, {"value", "c2ln"}}),
         "invalidDescriptor: Expected string publicKeyId."},
        {"signature with an empty value", with("signature", Json{{"algorithm", "x"}, {"publicKeyId", "k"}, {"value", ""}}),
         "ok"},
        {"signature without value", with("signature", Json{{"algorithm", "x"}, {"publicKeyId", "k"}}),
         "invalidDescriptor: Expected string value."},
        {"no minimum updater version", without("minimumUpdaterVersion"),
         "invalidDescriptor: Expected string minimumUpdaterVersion."},
        {"minimum updater not a version", with("minimumUpdaterVersion", "3.2"),
         "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"null minimum OS", with("minimumOS", nullptr), "invalidDescriptor: Expected JSON object."},
        {"minimum OS as number", with("minimumOS", Json{{"macos", 13}}), "invalidDescriptor: Invalid minimum OS policy."},
        {"minimum OS blank", with("minimumOS", Json{{" ", "13"}}), "invalidDescriptor: Invalid minimum OS policy."},
        {"null deltas", with("deltaArtifacts", nullptr), "invalidDescriptor: Delta artifacts must be a list."},
        {"delta as text", with("deltaArtifacts", Json::array({"d"})), "invalidDescriptor: Expected JSON object."},
        {"delta of another kind",
         with("deltaArtifacts", Json::array({{{"fromVersion", "1.4.0"}, {"kind", "xdelta"}, {"url", "https://f/d"},
                                              {"sha256", digestB}, {"length", 1}}})),
         "invalidDescriptor: Invalid delta artifact metadata."},
        {"delta with negative length",
         with("deltaArtifacts", Json::array({{{"fromVersion", "1.4.0"}, {"kind", "bsdiff"}, {"url", "https://f/d"},
                                              {"sha256", digestB}, {"length", -1}}})),
         "invalidDescriptor: Invalid delta artifact metadata."},
        {"delta with relative url",
         with("deltaArtifacts", Json::array({{{"fromVersion", "1.4.0"}, {"kind", "bsdiff"}, {"url", "d"},
                                              {"sha256", digestB}, {"length", 1}}})),
         "invalidDescriptor: Invalid delta artifact metadata."},
        {"no generation time", without("generatedAt"), "invalidDescriptor: Expected string generatedAt."},
        {"generation time without zone", with("generatedAt", "2025-05-01T10:00:00"),
         "invalidDescriptor: Invalid descriptor generation time."},
        {"list at the top", Json::array(), "invalidDescriptor: Expected JSON object."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(readFailure(c.document), QString::fromUtf8(c.failure)) << c.name;
    }
    EXPECT_EQ(runtimeFailure([] { ReleaseDescriptor descriptor{QByteArrayView("3")}; }), "json");
}

TEST(NativeReleaseDescriptor, KeepsTheNormalisedFormAndSignsIt)
{
    Json document = updrover::shared::readJsonDocument(R"({
      "generatedAt": "2025-05-01T12:00:00+02:00",
      "schemaVersion": 3, "packageId": " com.quorvane.app ", "appName": "Quorvane ", "version": " 1.5.0 ",
      "buildNumber": 150, "platform": " macos ",
      "artifact": {"kind": "pkgInstaller", "url": "https://feed.test/1.5.0/Quorvane.pkg", "length": 2048.0, "extra": true},
      "install": {"strategy": " pkgInstaller ", "macosPkg": {"expectedPackageIds": ["com.quorvane.pkg"], "unknown": 1}},
      "minimumUpdaterVersion": " 3.2.0 ",
      "minimumOS": {" macos ": " 13.0 "},
      "deltaArtifacts": [{"fromVersion": "1.4.0", "kind": "bsdiff", "url": "https://feed.test/d/1.4.0-1.5.0.bsdiff",
                          "length": 100, "note": "dropped"}],
      "signature": {"algorithm": "ed25519", "publicKeyId": "k1", "value": "c2ln"},
      "unknown": "not signed"
    })");
    document["artifact"]["sha256"] = digestA;
    document["deltaArtifacts"][0]["sha256"] = digestB;
    const ReleaseDescriptor descriptor = read(document);

    EXPECT_EQ(descriptor.canonicalSignatureBytes(),
              QByteArray(R"({"appName":"Quorvane ","artifact":{"kind":"pkgInstaller","length":2048,"sha256":")")
                  + QByteArray::fromStdString(digestA)
                  + R"(","url":"https://feed.test/1.5.0/Quorvane.pkg"},"buildNumber":150,"channel":"stable",)"
                    R"("deltaArtifacts":[{"fromVersion":"1.4.0","kind":"bsdiff","length":100,"sha256":")"
                  + QByteArray::fromStdString(digestB)
                  + R"(","url":"https://feed.test/d/1.4.0-1.5.0.bsdiff"}],"generatedAt":"2025-05-01T10:00:00.000Z",)"
                    R"("install":{"macosPkg":{"expectedPackageIds":["com.quorvane.pkg"],"launchMode":"installerApp",)"
                    R"("relaunchAfterInstall":false},"strategy":"pkgInstaller"},"minimumOS":{"macos":"13.0"},)"
                    R"("minimumUpdaterVersion":" 3.2.0 ","packageId":"com.quorvane.app","platform":"macos","schemaVersion":3,)"
                    R"("signature":{"algorithm":"ed25519","publicKeyId":"k1","value":""},"version":"1.5.0"})");
    // The manifest form keeps the received signature value; the install form acts on the
    // normalised launch mode.
    EXPECT_EQ(descriptor.rawJSON()["signature"]["value"], "c2ln");
    EXPECT_EQ(descriptor.install().normalizedJSON()["macosPkg"]["launchMode"], "privilegedInstallerTool");

    // Any signature value gives the same signed bytes.
    document["signature"]["value"] = "";
    EXPECT_EQ(read(document).canonicalSignatureBytes(), descriptor.canonicalSignatureBytes());
}

TEST(NativeReleaseInstall, ReadsTheBlocksWithTheirDefaultsAndChecksThemPerBlock)
{
    const auto install = [](const char *json, const char *platform, const char *kind) {
        return ReleaseInstall(updrover::shared::readJsonDocument(QByteArrayView(json)), QString::fromUtf8(platform),
                              QString::fromUtf8(kind));
    };
    const char *validInno = R"({"strategy":"innoInstaller","inno":{"silentArgs":["/SILENT","/NORESTART"],
        "installedExecutableRelativePath":"Quorvane\\Quorvane.EXE",
        "installedExecutableSha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
        "requiresElevation":"always",
        "authenticode":{"required":true,"sha256Thumbprints":["CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"]}}})";

    const struct {
        const char *json;
        const char *platform;
        const char *kind;
        const char *failure;
    } cases[] = {
        {R"({"strategy":" wholeBundleReplace "})", "macos", "zip", "ok"},
        {R"({"strategy":"copyOver"})", "linux", "zip", "ok"},
        {R"({"strategy":" "})", "macos", "zip", "invalidDescriptor: Expected string strategy."},
        {R"({"strategy":"pkgInstaller"})", "macos", "zip", "invalidDescriptor: PKG strategy requires a PKG artifact."},
        {R"({"strategy":"innoInstaller"})", "windows", "zip",
         "invalidDescriptor: Inno strategy requires a Windows installer artifact."},
        {R"({"strategy":"wholeBundleReplace"})", "macos", "Zip", "unsupportedArtifactKind: Unsupported artifact kind Zip."},
        {R"({"strategy":"wholeBundleReplace","macosDmg":{"appBundleName":"Quorvane.app"}})", "macos", "dmg", "ok"},
        {R"({"strategy":"wholeBundleReplace","macosDmg":{"appBundleName":"Quorvane.app"}})", "windows", "dmg",
         "invalidDescriptor: Invalid macOS DMG install metadata."},
        {R"({"strategy":"wholeBundleReplace","macosDmg":{"appBundleName":"Quorvane.App"}})", "macos", "dmg",
         "invalidDescriptor: Invalid macOS DMG install metadata."},
        {R"({"strategy":"wholeBundleReplace","macosDmg":{"appBundleName":"a/Quorvane.app"}})", "macos", "dmg",
         "invalidDescriptor: Invalid macOS DMG install metadata."},
        {R"({"strategy":"wholeBundleReplace"})", "macos", "dmg", "invalidDescriptor: Invalid macOS DMG install metadata."},
        {R"({"strategy":"pkgInstaller","macosPkg":{"launchMode":"privilegedInstallerTool","expectedPackageIds":["p"]}})",
         "macos", "pkgInstaller", "ok"},
        {R"({"strategy":"pkgInstaller","macosPkg":{"launchMode":"open","expectedPackageIds":["p"]}})", "macos",
         "pkgInstaller", "invalidDescriptor: Invalid macOS PKG install metadata."},
        {R"({"strategy":"pkgInstaller","macosPkg":{}})", "macos", "pkgInstaller",
         "invalidDescriptor: Invalid macOS PKG install metadata."},
        {R"({"strategy":"pkgInstaller","macosPkg":{"expectedPackageIds":["p"],"relaunchAfterInstall":"yes"}})", "macos",
         "pkgInstaller", "invalidDescriptor: Expected boolean install metadata."},
        {R"({"strategy":"pkgInstaller","macosPkg":{"expectedPackageIds":"p"}})", "macos", "pkgInstaller",
         "invalidDescriptor: Expected list expectedPackageIds."},
        {R"({"strategy":"pkgInstaller","macosPkg":{"expectedPackageIds":[1]}})", "macos", "pkgInstaller",
         "invalidDescriptor: Expected string entries in list expectedPackageIds."},
        {R"({"strategy":"pkgInstaller","macosPkg":{"launchMode":null,"expectedPackageIds":["p"]}})", "macos",
         "pkgInstaller", "invalidDescriptor: Expected string install metadata."},
        // A block the kind does not need is still read with all its rules.
        {R"({"strategy":"wholeBundleReplace","macosPkg":{"launchMode":"open"}})", "macos", "zip", "ok"},
        {R"({"strategy":"wholeBundleReplace","inno":{}})", "macos", "zip", "invalidDescriptor: Expected list silentArgs."},
        {R"({"strategy":"wholeBundleReplace","macosDmg":null})", "macos", "zip", "invalidDescriptor: Expected JSON object."},
        {validInno, "windows", "innoInstaller", "ok"},
        {validInno, "macos", "innoInstaller", "invalidDescriptor: Inno strategy requires a Windows installer artifact."},
        {R"({"strategy":"wholeBundleReplace"})", "windows", "innoInstaller",
         "invalidDescriptor: Invalid Windows Inno install metadata."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(runtimeFailure([&] { install(c.json, c.platform, c.kind); }), QString::fromUtf8(c.failure))
            << c.json << " " << c.platform << " " << c.kind;
    }

    // The Windows rules read the normalised block, so defaults count.
    const struct {
        const char *patch;
        bool passes;
    } innoRules[] = {
        {"{}", true},
        {R"({"silentArgs":["/SILENT","/NORESTART","/NORESTART"]})", false},
        {R"({"silentArgs":["/SILENT","/VERYSILENT","/NORESTART"]})", false},
        {R"({"silentArgs":["/SILENT"]})", false},
        {R"({"silentArgs":["/silent","/NORESTART"]})", false},
        {R"({"inheritInstallDirectory":false})", false},
        {R"({"installedExecutableRelativePath":"Quorvane\\\\Quorvane.exe"})", false},
        {R"({"installedExecutableRelativePath":"c:Quorvane.exe"})", false},
        {R"({"installedExecutableRelativePath":"..\\Quorvane.exe"})", false},
        {R"({"installedExecutableRelativePath":"bin \\Quorvane.exe"})", false},
        {R"({"installedExecutableSha256":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"})", false},
        {R"({"logFileName":"logs\\install.log"})", false},
        {R"({"requiresElevation":null})", false},
        {R"({"authenticode":null})", false},
        {R"({"authenticode":{"sha256Thumbprints":["CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC",
                                                  "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"]}})",
         false},
        {R"({"authenticode":{"sha256Thumbprints":["cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"]}})", true},
    };
    for (const auto &c : innoRules) {
        Json json = updrover::shared::readJsonDocument(QByteArrayView(validInno));
        json["inno"].merge_patch(updrover::shared::readJsonDocument(QByteArrayView(c.patch)));
        if (json["inno"].contains("authenticode") && !json["inno"]["authenticode"].contains("required")) {
            json["inno"]["authenticode"]["required"] = true;
        }
        EXPECT_EQ(runtimeFailure([&] { ReleaseInstall(json, QStringLiteral("windows"), QStringLiteral("innoInstaller")); }),
                  c.passes ? "ok" : "invalidDescriptor: Invalid Windows Inno install metadata.")
            << c.patch;
    }

    // The two forms differ only in the PKG launch mode; blocks get every default.
    const ReleaseInstall pkg = install(R"({"strategy":"pkgInstaller","macosPkg":{"expectedPackageIds":["p"],"x":1},
        "macosDmg":{"appBundleName":"Q.app"}})",
                                       "macos", "pkgInstaller");
    EXPECT_EQ(updrover::shared::canonicalJsonBytes(pkg.normalizedJSON()),
              R"({"macosDmg":{"appBundleName":"Q.app","verifyPrimarySignature":true},"macosPkg":{"expectedPackageIds":["p"],)"
              R"("launchMode":"privilegedInstallerTool","relaunchAfterInstall":false},"strategy":"pkgInstaller"})");
    EXPECT_EQ(pkg.rawJSON()["macosPkg"]["launchMode"], "installerApp");
    Json normalizedWithoutMode = pkg.normalizedJSON();
    Json rawWithoutMode = pkg.rawJSON();
    normalizedWithoutMode["macosPkg"].erase("launchMode");
    rawWithoutMode["macosPkg"].erase("launchMode");
    EXPECT_EQ(normalizedWithoutMode, rawWithoutMode);

    const ReleaseInstall inno = install(validInno, "windows", "innoInstaller");
    EXPECT_EQ(updrover::shared::canonicalJsonBytes(inno.rawJSON()["inno"]),
              R"({"authenticode":{"required":true,"sha256Thumbprints":["CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"]},)"
              R"("inheritInstallDirectory":true,"installedExecutableRelativePath":"Quorvane\\Quorvane.EXE",)"
              R"("installedExecutableSha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
              R"("logFileName":"updrover_inno_install.log","relaunchAfterInstall":true,"requiresElevation":"always",)"
              R"("silentArgs":["/SILENT","/NORESTART"]})");
}

TEST(NativeReleaseDescriptor, BindsToItsIndexItemAndPackage)
{
    const ReleaseDescriptor descriptor = read(baseDescriptor());
    const auto item = [](const char *json) { return ReleaseIndexItem(updrover::shared::readJsonDocument(QByteArrayView(json))); };
    const struct {
        const char *name;
        ReleaseIndexItem indexItem;
        const char *packageId;
        std::optional<RuntimeOutcome> outcome;
    } cases[] = {
        {"bound", item(R"({"version":" 1.5.0 ","buildNumber":150,"platform":"macos","release":"https://f/r"})"),
         "com.quorvane.app", std::nullopt},
        {"another package, everything else different too",
         item(R"({"version":"9.0.0","platform":"windows","channel":"beta","release":"https://f/r"})"), "com.other.app",
         RuntimeOutcome::packageIdentityMismatch},
        {"package compared exactly", item(R"({"version":"1.5.0","buildNumber":150,"platform":"macos","release":"https://f/r"})"),
         "com.quorvane.app ", RuntimeOutcome::packageIdentityMismatch},
        {"another version", item(R"({"version":"1.5.1","buildNumber":150,"platform":"macos","release":"https://f/r"})"),
         "com.quorvane.app", RuntimeOutcome::invalidDescriptor},
        {"item without build", item(R"({"version":"1.5.0","platform":"macos","release":"https://f/r"})"),
         "com.quorvane.app", RuntimeOutcome::invalidDescriptor},
        {"another build", item(R"({"version":"1.5.0","buildNumber":151,"platform":"macos","release":"https://f/r"})"),
         "com.quorvane.app", RuntimeOutcome::invalidDescriptor},
        {"another platform", item(R"({"version":"1.5.0","buildNumber":150,"platform":"Macos","release":"https://f/r"})"),
         "com.quorvane.app", RuntimeOutcome::invalidDescriptor},
        {"another channel",
         item(R"({"version":"1.5.0","buildNumber":150,"platform":"macos","channel":"beta","release":"https://f/r"})"),
         "com.quorvane.app", RuntimeOutcome::invalidDescriptor},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(descriptor.bindingOutcome(c.indexItem, c.packageId), c.outcome) << c.name;
    }
}

TEST(UpdatePolicy, AdmitsByMinimumUpdaterVersionThenMinimumOS)
{
    QStringList asked;
    const auto resolver = [&](const QString &platform, const QString &minimum) {
        asked.append(platform + u' ' + minimum);
        return minimum != u"15.0";
    };
    const struct {
        const char *minimumUpdater;
        Json minimumOS;
        std::optional<RuntimeOutcome> outcome;
        QStringList asked;
    } cases[] = {
        {"3.2.12", Json(), RuntimeOutcome::updateAvailable, {}},
        {"3.2.13", Json{{"macos", "15.0"}}, RuntimeOutcome::unsupportedMinimumUpdater, {}},
        {"3.2.12-rc.1", Json{{"macos", "13.0"}}, RuntimeOutcome::updateAvailable, {"macos 13.0"}},
        {"3.0.0", Json{{"macos", "15.0"}}, RuntimeOutcome::unsupportedMinimumOS, {"macos 15.0"}},
        {"3.0.0", Json{{"windows", "15.0"}}, RuntimeOutcome::updateAvailable, {}},
    };
    for (const auto &c : cases) {
        asked.clear();
        const ReleaseDescriptor descriptor = read(changed([&](Json &j) {
            j["minimumUpdaterVersion"] = c.minimumUpdater;
            if (!c.minimumOS.is_null()) {
                j["minimumOS"] = c.minimumOS;
            }
        }));
        EXPECT_EQ(UpdatePolicy::descriptorOutcome(descriptor, DesktopVersion(UpdroverVersion::string.toString()),
                                                  QStringLiteral("macos"), resolver),
                  c.outcome)
            << c.minimumUpdater;
        EXPECT_EQ(asked, c.asked) << c.minimumUpdater;
    }
}

} // namespace
} // namespace qv::updroverkit

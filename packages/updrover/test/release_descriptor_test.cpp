/*
 * Exercises the path a release descriptor takes from JSON through parsing, rule checks, canonical
 * form and signature check, and compares the exact failure text at each point. Most cases start
 * from one valid document, alter it with a merge patch and hand it to ReleaseDescriptor::fromJson.
 * updateFailure turns the outcome into one string, either "ok" or a category and message, so a
 * table row needs only an input and an expected text. The signing tests go on to compare canonical
 * bytes and run ArtifactVerifier on documents signed with a freshly generated key. The last test
 * checks a downloaded file on disk against its artifact entry.
 */
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/test_signing_key.h"
#include "packages/updrover/src/core/artifact_verifier.h"
#include "packages/updrover/src/core/release_descriptor.h"
#include "packages/updrover/src/core/release_signature_verifiers.h"
#include "packages/updrover/src/core/release_url.h"
#include "packages/updrover/src/core/release_signing.h"
#include "packages/updrover/test/update_failure.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace qv::updrover {
namespace {

using test::TestSigningKey;
using test::updateFailure;

// Both values satisfy the rule of 64 lowercase hex characters. They differ so that a digest
// written to the wrong member shows up in the canonical text, where the artifact uses one and the
// delta the other.
const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

// A valid zip descriptor; each case below changes it with a JSON merge patch (where
// null removes a member).
Json baseDescriptor()
{
    // Optional blocks such as minimumOS, deltaArtifacts and signature are left out, so a case that
    // needs one adds it. Changing this document shifts the meaning of nearly every row below,
    // because the patches state only what differs from it.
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

// Each call patches a fresh copy, so cases cannot influence one another. Nested objects merge
// member by member: {"artifact":{"kind":"dmg"}} keeps the url, sha256 and length of the base.
// Lists are replaced whole, and null deletes, so a patch can never leave a null member behind; the
// case for a null minimumOS value sets it directly for that reason.
Json patched(const char *patch)
{
    Json json = baseDescriptor();
    json.merge_patch(shared::readJsonDocument(QByteArrayView(patch)));
    return json;
}

// A patch, not a whole document. Kind and strategy have to change together, since either one
// without the other is refused. The URL still ends in .zip, and the case "valid pkg" passes all
// the same.
constexpr const char *pkgRelease = R"({"artifact":{"kind":"pkgInstaller"},"install":{"strategy":"pkgInstaller",
    "macosPkg":{"expectedPackageIds":["com.quorvane.pkg"]}}})";
// Sets no strategy and no platform because the base already has wholeBundleReplace and macos, the
// one combination a dmg is accepted with.
constexpr const char *dmgRelease =
    R"({"artifact":{"kind":"dmg"},"install":{"macosDmg":{"appBundleName":"Quorvane.app"}}})";

// A Windows installer descriptor that passes every rule.
Json innoDescriptor()
{
    // In the raw string the doubled backslash is a JSON escape, so the parsed path is
    // Quorvane\bin\Quorvane.EXE with single separators. The upper-case extension is deliberate
    // input: it has to pass the .exe rule regardless of case.
    Json json = patched(R"({"platform":"windows","artifact":{"kind":"innoInstaller"},"install":{"strategy":"innoInstaller",
        "inno":{"silentArgs":["/VERYSILENT","/NORESTART","/SUPPRESSMSGBOXES"],
                "installedExecutableRelativePath":"Quorvane\\bin\\Quorvane.EXE",
                "requiresElevation":"always",
                "authenticode":{"required":true}}}})");
    // Set after the patch because a string literal cannot splice in the constant. This digest must
    // be lowercase, while the thumbprint on the next line is accepted in upper case.
    json["install"]["inno"]["installedExecutableSha256"] = digestB;
    json["install"]["inno"]["authenticode"]["sha256Thumbprints"] = Json::array({std::string(64, 'C')});
    return json;
}

// The patch is applied to install.inno and not to the document root, so rows name the block's
// members directly. {"authenticode":{"required":false}} therefore keeps the thumbprints and
// changes one flag.
Json withInno(const char *patch)
{
    Json json = innoDescriptor();
    json["install"]["inno"].merge_patch(shared::readJsonDocument(QByteArrayView(patch)));
    return json;
}

// Covers parsing and rule checks only. The parsed descriptor is thrown away and no scheme or
// signature check runs, which is why an ftp URL gives "ok" here and is refused by
// verifyArtifactUrl.
QString readFailure(const Json &json)
{
    return updateFailure([&] { ReleaseDescriptor::fromJson(json); });
}

// Several rows break more than one rule, and the expected text then fixes which check comes first.
// The delta with a blank fromVersion also has the digest "x", yet fromVersion is reported; the
// relative delta URL has no digest at all, yet the URL is reported. Likewise a dmg on windows
// lacks its macosDmg block, but the platform message wins. Reordering checks in fromJson breaks
// these rows even if each rule stays the same.
TEST(ReleaseDescriptor, ValidatesInOrderWithTheExactMessages)
{
    const struct {
        const char *name;
        // Held by value, so a row can build its document in place. Rows that need a second change
        // on top of pkgRelease or innoDescriptor do it in a lambda that is called at once.
        Json document;
        // The complete text, category prefix included. Absent and malformed values are kept apart:
        // a deleted schemaVersion is reported as version 0, while 3.0 is a type error. An absent
        // channel is accepted, but a blank one is not.
        const char *failure;
    } cases[] = {
        {"valid zip", baseDescriptor(), "ok"},
        {"no schema version", patched(R"({"schemaVersion":null})"),
         "format: Unsupported release descriptor schema version: 0"},
        {"schema version 2", patched(R"({"schemaVersion":2})"), "format: Unsupported release descriptor schema version: 2"},
        {"schema version 3.0", patched(R"({"schemaVersion":3.0})"), "format: release.json schemaVersion must be an integer."},
        {"blank package", patched(R"({"packageId":" "})"), "format: release.json packageId is required."},
        {"no app name", patched(R"({"appName":null})"), "format: release.json appName is required."},
        {"no version", patched(R"({"version":null})"), "format: release.json version is required."},
        {"no platform", patched(R"({"platform":null})"), "format: release.json platform is required."},
        {"blank channel", patched(R"({"channel":" "})"), "format: release.json channel is required."},
        {"no channel", patched(R"({"channel":null})"), "ok"},
        {"negative build", patched(R"({"buildNumber":-1})"),
         "format: release.json buildNumber must be zero or greater when provided."},
        {"build as text", patched(R"({"buildNumber":"150"})"), "format: release.json buildNumber must be an integer."},
        {"unknown kind", patched(R"({"artifact":{"kind":"exe"}})"), "format: Unsupported release artifact kind: exe"},
        {"url with fragment", patched(R"({"artifact":{"url":"https://feed.test/Quorvane.zip#part"}})"),
         "format: release.json artifact.url must be absolute."},
        {"relative url", patched(R"({"artifact":{"url":"Quorvane.zip"}})"),
         "format: release.json artifact.url must be absolute."},
        {"url that is no URL", patched(R"({"artifact":{"url":"https://feed.test/a b"}})"),
         "format: Invalid URL: https://feed.test/a b"},
        // Another scheme is absolute; the artifact URL check refuses it later.
        {"ftp url", patched(R"({"artifact":{"url":"ftp://feed.test/Quorvane.zip"}})"), "ok"},
        {"upper-case digest", patched(R"({"artifact":{"sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})"),
         "format: release.json artifact.sha256 must be 64 lowercase hex characters."},
        {"no length", patched(R"({"artifact":{"length":null}})"), "format: release.json artifact.length is required."},
        {"artifact as list", patched(R"({"artifact":[]})"), "format: release.json artifact must be an object."},
        {"deltas as object", patched(R"({"deltaArtifacts":{}})"), "format: release.json deltaArtifacts must be a list."},
        {"delta as text", patched(R"({"deltaArtifacts":["d"]})"),
         "format: release.json deltaArtifacts entries must be objects."},
        {"delta without fromVersion",
         patched(R"({"deltaArtifacts":[{"fromVersion":" ","kind":"bsdiff","url":"https://feed.test/d","sha256":"x","length":1}]})"),
         "format: release.json deltaArtifacts.fromVersion is required."},
        {"delta of another kind",
         patched(R"({"deltaArtifacts":[{"fromVersion":"1.4.0","kind":"xdelta","url":"https://feed.test/d","length":1}]})"),
         "format: Unsupported release delta artifact kind: xdelta"},
        {"relative delta url", patched(R"({"deltaArtifacts":[{"fromVersion":"1.4.0","kind":"bsdiff","url":"d","length":1}]})"),
         "format: release.json deltaArtifacts.url must be absolute."},
        {"delta digest", patched(R"({"deltaArtifacts":[{"fromVersion":"1.4.0","kind":"bsdiff","url":"https://feed.test/d","sha256":"x","length":1}]})"),
         "format: release.json deltaArtifacts.sha256 must be 64 lowercase hex characters."},
        {"no strategy", patched(R"({"install":{"strategy":" "}})"), "format: release.json install.strategy is required."},
        {"no install", patched(R"({"install":null})"), "format: release.json install.strategy is required."},
        {"zip with the pkg strategy", patched(R"({"install":{"strategy":"pkgInstaller"}})"),
         "format: release.json pkgInstaller strategy is only supported for pkgInstaller artifacts."},
        {"zip with the inno strategy", patched(R"({"platform":"windows","install":{"strategy":"innoInstaller"}})"),
         "format: release.json innoInstaller is only supported for windows installer artifacts."},
        {"zip with any other strategy", patched(R"({"install":{"strategy":"copyOver","macosPkg":{}}})"), "ok"},
        {"valid dmg", patched(dmgRelease), "ok"},
        {"dmg with the pkg strategy", patched(R"({"artifact":{"kind":"dmg"},"install":{"strategy":"pkgInstaller"}})"),
         "format: release.json dmg artifacts are only supported for macos wholeBundleReplace."},
        {"dmg on windows", patched(R"({"platform":"windows","artifact":{"kind":"dmg"}})"),
         "format: release.json dmg artifacts are only supported for macos wholeBundleReplace."},
        {"dmg without its block", patched(R"({"artifact":{"kind":"dmg"}})"),
         "format: release.json install.macosDmg is required for dmg artifacts."},
        {"dmg bundle ending .App", patched(R"({"artifact":{"kind":"dmg"},"install":{"macosDmg":{"appBundleName":"Quorvane.App"}}})"),
         "format: release.json install.macosDmg.appBundleName must be a simple .app name."},
        {"dmg bundle in a folder",
         patched(R"({"artifact":{"kind":"dmg"},"install":{"macosDmg":{"appBundleName":"dir/Quorvane.app"}}})"),
         "format: release.json install.macosDmg.appBundleName must be a simple .app name."},
        {"valid pkg", patched(pkgRelease), "ok"},
        {"pkg without build", [] { Json json = patched(pkgRelease); json.erase("buildNumber"); return json; }(),
         "format: release.json buildNumber is required for pkgInstaller artifacts."},
        {"pkg with launch mode installerApp",
         [] { Json json = patched(pkgRelease); json["install"]["macosPkg"]["launchMode"] = "installerApp"; return json; }(), "ok"},
        {"pkg with another launch mode",
         [] { Json json = patched(pkgRelease); json["install"]["macosPkg"]["launchMode"] = "open"; return json; }(),
         "format: release.json install.macosPkg.launchMode must be privilegedInstallerTool."},
        {"pkg launch mode as number",
         [] { Json json = patched(pkgRelease); json["install"]["macosPkg"]["launchMode"] = 1; return json; }(),
         "format: release.json install.macosPkg.launchMode must be a string."},
        {"pkg without package ids",
         [] { Json json = patched(pkgRelease); json["install"]["macosPkg"]["expectedPackageIds"] = Json::array(); return json; }(),
         "format: release.json install.macosPkg.expectedPackageIds must not be empty."},
        {"pkg package ids as text",
         [] { Json json = patched(pkgRelease); json["install"]["macosPkg"]["expectedPackageIds"] = "id"; return json; }(),
         "format: release.json install.macosPkg.expectedPackageIds must be a list."},
        {"pkg package ids with a number",
         [] { Json json = patched(pkgRelease); json["install"]["macosPkg"]["expectedPackageIds"] = Json::array({1}); return json; }(),
         "format: release.json install.macosPkg.expectedPackageIds must contain only strings."},
        {"pkg with the zip strategy", patched(R"({"artifact":{"kind":"pkgInstaller"},"install":{"macosPkg":{}}})"),
         "format: release.json pkgInstaller artifacts require install.strategy pkgInstaller on macos."},
        {"pkg without its block",
         patched(R"({"artifact":{"kind":"pkgInstaller"},"install":{"strategy":"pkgInstaller"}})"),
         "format: release.json install.macosPkg is required for pkgInstaller."},
        {"inno with another strategy",
         [] { Json json = innoDescriptor(); json["install"]["strategy"] = "wholeBundleReplace"; return json; }(),
         "format: release.json innoInstaller artifacts require install.strategy innoInstaller."},
        {"minimumOS as list", patched(R"({"minimumOS":[]})"), "format: release.json minimumOS must be an object."},
        {"minimumOS blank value", patched(R"({"minimumOS":{"macos":" "}})"),
         "format: release.json minimumOS entries must use non-empty strings."},
        {"minimumOS null value", [] { Json json = baseDescriptor(); json["minimumOS"] = {{"macos", nullptr}}; return json; }(),
         "format: release.json minimumOS entries must use non-empty strings."},
        {"minimumOS number value", patched(R"({"minimumOS":{"macos":13,"windows":"10"}})"), "ok"},
        {"minimumOS list value", patched(R"({"minimumOS":{"macos":[13]}})"),
         "format: release.json minimumOS entries must use non-empty strings."},
        {"generation time not a date", patched(R"({"generatedAt":"yesterday"})"), "format: Invalid date format: yesterday"},
        {"signature as text", patched(R"({"signature":"sig"})"), "format: release.json signature must be an object."},
        {"not an object", Json::array(), "format: release.json must be a JSON object."},
    };
    // EXPECT_EQ lets the loop run on after a mismatch, so one run lists every row that differs,
    // each labelled with its name.
    for (const auto &c : cases) {
        EXPECT_EQ(readFailure(c.document), QString::fromUtf8(c.failure)) << c.name;
    }
}

// Starts from a Windows descriptor that passes, so each refusal comes from the patched member. The
// silentArgs rows show two stages: first each argument must be on the fixed list, in exact case
// and without repeats, then the set is counted. /VERYSILENT with /SILENT passes the first stage
// and fails the second for having two silent modes. Deleting the list gives the counting message
// too, not one about a required member.
TEST(ReleaseDescriptor, ChecksTheWindowsInstallerBlockRuleByRule)
{
    const struct {
        // JSON escapes apply inside the raw strings. Four backslashes decode to two, which makes a
        // path with a doubled separator, and two decode to one, which makes a path that starts
        // with a separator. The thumbprint row with C and c shows that duplicates are found
        // regardless of case.
        const char *patch;
        const char *failure;
    } cases[] = {
        {"{}", "ok"},
        {R"({"silentArgs":["/VERYSILENT","/NORESTART","/NORESTART"]})",
         "format: release.json install.inno.silentArgs must contain only unique, fixed safe arguments."},
        {R"({"silentArgs":["/VERYSILENT","/NORESTART","/DIR=C:\\"]})",
         "format: release.json install.inno.silentArgs must contain only unique, fixed safe arguments."},
        {R"({"silentArgs":["/verysilent","/NORESTART"]})",
         "format: release.json install.inno.silentArgs must contain only unique, fixed safe arguments."},
        {R"({"silentArgs":["/VERYSILENT","/SILENT","/NORESTART"]})",
         "format: release.json install.inno.silentArgs must include exactly one silent mode and /NORESTART."},
        {R"({"silentArgs":["/VERYSILENT"]})",
         "format: release.json install.inno.silentArgs must include exactly one silent mode and /NORESTART."},
        {R"({"silentArgs":null})",
         "format: release.json install.inno.silentArgs must include exactly one silent mode and /NORESTART."},
        {R"({"silentArgs":"/VERYSILENT"})", "format: release.json install.inno.silentArgs must be a list."},
        {R"({"inheritInstallDirectory":false})", "format: release.json install.inno requires inherited install directory."},
        {R"({"installedExecutableRelativePath":"Quorvane\\\\Quorvane.exe"})",
         "format: release.json install.inno.installedExecutableRelativePath must be a safe relative Windows executable path."},
        {R"({"installedExecutableRelativePath":"C:Quorvane.exe"})",
         "format: release.json install.inno.installedExecutableRelativePath must be a safe relative Windows executable path."},
        {R"({"installedExecutableRelativePath":"\\Quorvane.exe"})",
         "format: release.json install.inno.installedExecutableRelativePath must be a safe relative Windows executable path."},
        {R"({"installedExecutableRelativePath":"bin/../Quorvane.exe"})",
         "format: release.json install.inno.installedExecutableRelativePath must be a safe relative Windows executable path."},
        {R"({"installedExecutableRelativePath":"bin /Quorvane.exe"})",
         "format: release.json install.inno.installedExecutableRelativePath must be a safe relative Windows executable path."},
        {R"({"installedExecutableRelativePath":"bin/Quorvane?.exe"})",
         "format: release.json install.inno.installedExecutableRelativePath must be a safe relative Windows executable path."},
        {R"({"installedExecutableRelativePath":"bin/Quorvane.dll"})",
         "format: release.json install.inno.installedExecutableRelativePath must be a safe relative Windows executable path."},
        {R"({"installedExecutableSha256":"ABC"})",
         "format: release.json install.inno.installedExecutableSha256 must be 64 lowercase hex characters."},
        {R"({"logFileName":"logs/install.log"})", "format: release.json install.inno.logFileName must be a simple file name."},
        {R"({"logFileName":"install."})", "format: release.json install.inno.logFileName must be a simple file name."},
        {R"({"logFileName":".."})", "format: release.json install.inno.logFileName must be a simple file name."},
        {R"({"requiresElevation":"auto"})",
         "format: release.json install.inno requires protected elevation with requiresElevation=always."},
        {R"({"authenticode":{"sha256Thumbprints":null}})",
         "format: release.json install.inno.authenticode.sha256Thumbprints is required when Authenticode is required."},
        {R"({"authenticode":{"sha256Thumbprints":["C0FFEE"]}})",
         "format: release.json Authenticode SHA-256 thumbprints must be 64 hex characters."},
        {R"({"authenticode":{"sha256Thumbprints":["CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC",
                                                  "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"]}})",
         "format: release.json Authenticode SHA-256 thumbprints must be unique."},
        {R"({"authenticode":{"required":false}})", "format: release.json install.inno requires Authenticode verification."},
        {R"({"authenticode":null})", "format: release.json install.inno requires Authenticode verification."},
    };
    // The patch text doubles as the label of a failing row, so the rows need no separate name.
    for (const auto &c : cases) {
        EXPECT_EQ(readFailure(withInno(c.patch)), QString::fromUtf8(c.failure)) << c.patch;
    }
}

// The signature covers a normalised form, so signer and verifier must agree on each trimmed value,
// each default and the order of members. The input is untidy on purpose, to make each of these
// steps visible in the expected bytes. Any change to that text means signatures made over the old
// form no longer verify.
TEST(ReleaseDescriptor, SignsTheNormalisedFormWithEveryDefaultWrittenOut)
{
    // What normalising does here: 12:00 at +02:00 becomes 10:00:00.000Z; the URL loses its
    // capitals in scheme and host, its default port 443 and its "/./" segment; packageId, version
    // and strategy are trimmed, but appName keeps its trailing space. The minimumOS key is trimmed
    // and the number 13 becomes the text "13". The members "extra" and "unknown" are dropped.
    Json document = shared::readJsonDocument(R"({
      "generatedAt": "2025-05-01T12:00:00+02:00",
      "schemaVersion": 3, "packageId": " com.quorvane.app ", "appName": "Quorvane ", "version": " 1.5.0 ",
      "buildNumber": 150, "platform": "macos",
      "artifact": {"kind": "pkgInstaller", "url": "HTTPS://Feed.Test:443/1.5.0/./Quorvane.pkg", "length": 2048, "extra": true},
      "install": {"strategy": " pkgInstaller ", "macosPkg": {"expectedPackageIds": ["com.quorvane.pkg"]}},
      "minimumOS": {" macos ": 13},
      "deltaArtifacts": [{"fromVersion": "1.4.0", "kind": "bsdiff", "url": "https://feed.test/d/1.4.0-1.5.0.bsdiff", "length": 100}],
      "signature": {"algorithm": "ed25519", "publicKeyId": "k1", "value": "c2ln"},
      "unknown": "not signed"
    })");
    // The digests are added after parsing, since the literal above cannot refer to the constants.
    // Without them fromJson would refuse the document.
    document["artifact"]["sha256"] = digestA;
    document["deltaArtifacts"][0]["sha256"] = digestB;
    const ReleaseDescriptor descriptor = ReleaseDescriptor::fromJson(document);

    // Members come out sorted by name with no white space between them. The signature block stays
    // in with its algorithm and key id but an empty value, because a signature cannot cover
    // itself; altering the key id therefore alters the signed bytes. Defaults such as channel
    // "stable" and an empty minimumUpdaterVersion are written out.
    EXPECT_EQ(descriptor.canonicalSignatureBytes(),
              QByteArray(R"({"appName":"Quorvane ","artifact":{"kind":"pkgInstaller","length":2048,"sha256":")")
                  + QByteArray::fromStdString(digestA)
                  + R"(","url":"https://feed.test/1.5.0/Quorvane.pkg"},"buildNumber":150,"channel":"stable",)"
                    R"("deltaArtifacts":[{"fromVersion":"1.4.0","kind":"bsdiff","length":100,"sha256":")"
                  + QByteArray::fromStdString(digestB)
                  + R"(","url":"https://feed.test/d/1.4.0-1.5.0.bsdiff"}],"generatedAt":"2025-05-01T10:00:00.000Z",)"
                    R"("install":{"macosPkg":{"expectedPackageIds":["com.quorvane.pkg"],"launchMode":"installerApp",)"
                    R"("relaunchAfterInstall":false},"strategy":"pkgInstaller"},"minimumOS":{"macos":"13"},)"
                    R"("minimumUpdaterVersion":"","packageId":"com.quorvane.app","platform":"macos","schemaVersion":3,)"
                    R"("signature":{"algorithm":"ed25519","publicKeyId":"k1","value":""},"version":"1.5.0"})");
    // Picks the entry for the descriptor's own platform. It was written as " macos " in the input,
    // so the lookup depends on the trimmed key.
    EXPECT_EQ(descriptor.minimumOSForPlatform(), "13");
    // The signed form above says installerApp for the absent launch mode, while the mode in effect
    // is privilegedInstallerTool. The two must stay separate: writing the effective mode into the
    // canonical form would change the signed bytes.
    EXPECT_EQ(descriptor.install.macosPkg->effectiveLaunchMode(), "privilegedInstallerTool");

    // The Windows block with its defaults, and a descriptor without generation time.
    Json inno = innoDescriptor();
    // A descriptor without a generation time is still valid, and its signed form needs a fixed
    // value in that place. It gets the Unix epoch, so the same document always gives the same
    // bytes.
    inno.erase("generatedAt");
    const Json innoForm = ReleaseDescriptor::fromJson(inno).toCanonicalSignatureJson();
    EXPECT_EQ(innoForm["generatedAt"], "1970-01-01T00:00:00.000Z");
    // Only object members are sorted; silentArgs keeps the order given, and the thumbprint keeps
    // its upper case. The members absent from the input are inheritInstallDirectory, logFileName
    // and relaunchAfterInstall. The last defaults to true here but to false in the pkg block.
    EXPECT_EQ(shared::canonicalJsonBytes(innoForm["install"]),
              R"({"inno":{"authenticode":{"required":true,"sha256Thumbprints":["CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"]},)"
              R"("inheritInstallDirectory":true,"installedExecutableRelativePath":"Quorvane\\bin\\Quorvane.EXE",)"
              R"("installedExecutableSha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
              R"("logFileName":"updrover_inno_install.log","relaunchAfterInstall":true,"requiresElevation":"always",)"
              R"("silentArgs":["/VERYSILENT","/NORESTART","/SUPPRESSMSGBOXES"]},"strategy":"innoInstaller"})");
}

TEST(VerifyArtifactUrl, AllowsHttpsHttpAndFileWithAHost)
{
    const struct {
        const char *url;
        const char *failure;
    } cases[] = {
        {"https://feed.test/a.zip", "ok"},
        {"http://feed.test/a.zip", "ok"},
        {"file:///srv/feed/a.zip", "ok"},
        {"HTTPS://FEED.test/a.zip", "ok"},
        {"ftp://feed.test/a.zip", "unsupported: Unsupported update URL scheme: ftp"},
        {"a.zip", "unsupported: Unsupported update URL scheme: "},
        {"https:///a.zip", "format: Artifact URL must be exact and absolute: https:///a.zip"},
    };
    for (const auto &c : cases) {
        // Parsing happens inside the lambda as well, so an error from parseReleaseUrl would appear
        // in the compared text instead of ending the test.
        EXPECT_EQ(updateFailure([&] { verifyArtifactUrl(parseReleaseUrl(QString::fromUtf8(c.url))); }), c.failure) << c.url;
    }
}

// Holds a key pair and a verifier that trusts it under the id "k1". GoogleTest builds a new
// fixture object for each test, so keys are not shared between tests. Documents go through
// signedDocument first and then verification, with any tampering done in between.
class VerifyDescriptorTest : public ::testing::Test {
protected:
    // The base descriptor signed with the test key under "k1".
    Json signedDocument(Json document = baseDescriptor(), const QString &keyId = QStringLiteral("k1")) const
    {
        // The signer receives the bytes to sign through a callback, so the key itself stays in the
        // fixture. The result is the document with its signature block filled in.
        return signReleaseDocument(ReleaseDocumentKind::descriptor, document, keyId,
                                   [this](QByteArrayView bytes) { return key.sign(bytes); });
    }

    QString verification(const Json &document) const
    {
        // Parsing and verifying share one lambda, so a rule broken in fromJson and a refusal by
        // the verifier come back in the same form. A document has to pass the first to reach the
        // second.
        return updateFailure([&] { verifier.verifyDescriptor(ReleaseDescriptor::fromJson(document)); });
    }

    // Must be declared before the verifier. Members are initialised in declaration order, and the
    // verifier's initialiser reads the public key from this one.
    TestSigningKey key = TestSigningKey::generate();
    ArtifactVerifier verifier{ArtifactVerificationPolicy::requireEd25519Signature({{"k1", key.publicKeyBase64()}})};
};

// Each altered copy fails for one reason only. The two bad URLs are in place before signing, so
// their signatures hold and only the URL check can refuse them.
TEST_F(VerifyDescriptorTest, ValidatesChecksTheUrlThenTheSignature)
{
    const Json good = signedDocument();
    Json tampered = good;
    // 151 is a valid build number, so fromJson accepts the document and the mismatch can surface
    // only when the signature is checked against the new bytes.
    tampered["buildNumber"] = 151;
    Json capitalE = good;
    // The algorithm name is compared exactly, and before the signature value is checked; otherwise
    // this row would report a failed verification, as the algorithm is part of the signed bytes.
    capitalE["signature"]["algorithm"] = "Ed25519";
    Json blankValue = good;
    // A value of nothing but spaces counts as no signature, so it gives the same message as a
    // document with the whole block removed.
    blankValue["signature"]["value"] = "  ";
    Json unsignedDocument = good;
    unsignedDocument.erase("signature");
    Json ftp = signedDocument(patched(R"({"artifact":{"url":"ftp://feed.test/Quorvane.zip"}})"));
    Json noHost = signedDocument(patched(R"({"artifact":{"url":"https:///Quorvane.zip"}})"));
    // The key id is signed as written and looked up trimmed.
    Json spacedKeyId = signedDocument(baseDescriptor(), QStringLiteral(" k1 "));
    Json extraMember = good;
    extraMember["notes"] = "members the model does not read are not signed";

    const struct {
        const char *name;
        // A reference to the locals above, which outlive the table, so the documents are not
        // copied again.
        const Json &document;
        const char *failure;
    } cases[] = {
        {"signed", good, "ok"},
        {"a member the model ignores", extraMember, "ok"},
        {"key id with spaces", spacedKeyId, "ok"},
        {"a signed member changed", tampered, "state: release.json signature verification failed."},
        {"algorithm with a capital E", capitalE, "state: Unsupported release.json signature algorithm: Ed25519"},
        {"blank value", blankValue, "state: release.json signature is required in production mode."},
        {"no signature", unsignedDocument, "state: release.json signature is required in production mode."},
        {"another scheme, signed", ftp, "unsupported: Unsupported update URL scheme: ftp"},
        {"no host, signed", noHost, "format: Artifact URL must be exact and absolute: https:///Quorvane.zip"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(verification(c.document), c.failure) << c.name;
    }

    // With the default policy a signature is not demanded, so the same unsigned document that the
    // fixture's verifier refuses is accepted here.
    EXPECT_EQ(updateFailure([&] { ArtifactVerifier({}).verifyDescriptor(ReleaseDescriptor::fromJson(unsignedDocument)); }),
              "ok");
    // A policy that demands a signature but has no verifier refuses even a correctly signed
    // document, rather than skipping the check it cannot make.
    EXPECT_EQ(updateFailure([&] {
                  ArtifactVerifier({true, {}}).verifyDescriptor(ReleaseDescriptor::fromJson(good));
              }),
              "state: No release signature verifier is configured for production mode.");

    // The verifiers on the models, over the canonical bytes or over given ones.
    const Ed25519ReleaseSignatureVerifier descriptorVerifier(normalizeReleasePublicKeys({{"k1", key.publicKeyBase64()}}));
    const ReleaseDescriptor descriptor = ReleaseDescriptor::fromJson(good);
    EXPECT_TRUE(descriptorVerifier.verify(descriptor));
    // The second argument takes the place of the canonical bytes, so the same descriptor and
    // signature that just passed must now fail.
    EXPECT_FALSE(descriptorVerifier.verify(descriptor, QByteArray("other bytes")));
    // The signer derives its bytes from raw JSON, the verifier from the parsed model. If the two
    // ever differed, a correctly signed document would be refused. The document already carries
    // its signature value here, which does not matter because the value is blanked on both sides.
    EXPECT_EQ(releaseSignedBytes(ReleaseDocumentKind::descriptor, good), descriptor.canonicalSignatureBytes());
}

// verifyArtifactFile is called without an ArtifactVerifier object, so no signature policy plays a
// part. It returns a task, and runTask drives that to its end so that errors are thrown here.
TEST(ArtifactVerifierFile, ChecksTheArtifactUrlBeforeTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("Quorvane.zip");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Nine bytes, matching the length given in the artifact below, so that the digest is the only
    // thing wrong with the file.
    file.write("zip bytes");
    // Closing flushes Qt's write buffer. Until then the content may not be on disk for the
    // verifier to read.
    file.close();

    ReleaseArtifact artifact{"zip", parseReleaseUrl("ftp://feed.test/Quorvane.zip"), QString::fromStdString(digestA), 9};
    // Both the scheme and the path are wrong here. Getting the scheme error shows that the URL is
    // refused before the file is opened.
    EXPECT_EQ(updateFailure([&] { qv::test::runTask(ArtifactVerifier::verifyArtifactFile(artifact, dir.filePath("missing"))); }),
              "unsupported: Unsupported update URL scheme: ftp");

    // Only the URL is corrected. The expected digest is still 64 times "a", which is not the
    // digest of the written bytes.
    artifact.url = parseReleaseUrl("https://feed.test/Quorvane.zip");
    // Caught by hand because updateFailure gives back only text, and the path stored in the error
    // is checked too. An exception of another type leaves the test body, and GoogleTest reports it
    // as a failure.
    try {
        qv::test::runTask(ArtifactVerifier::verifyArtifactFile(artifact, path));
        ADD_FAILURE() << "a digest mismatch went through";
    } catch (const UpdateFileSystemError &error) {
        // Compares just the start of the message, so the actual digest of the file need not be
        // spelled out here.
        EXPECT_TRUE(error.message().startsWith("Artifact SHA-256 mismatch: expected aaaa")) << error.message().toStdString();
        EXPECT_EQ(error.path(), path);
    }
}

} // namespace
} // namespace qv::updrover

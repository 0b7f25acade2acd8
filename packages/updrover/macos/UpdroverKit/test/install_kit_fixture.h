#pragma once

// Stages, bundles and signed helpers for the install half's tests, built on disk afresh
// for each test: every stage is signed with a new Ed25519 key pair and every code
// signature comes from a new trust-root anchor, so nothing is checked in or built in.

#include "packages/updrover/macos/UpdroverKit/mac_install_preparation.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"
#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/macos/UpdroverKit/stage_provenance.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/stage_provenance_core.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/stage_fixture.h"
#include "packages/updrover/shared/test/test_signing_key.h"
#include "packages/updrover/shared/uuid_v4.h"
#include "platform/code_signing/sim/code_signature_writer.h"
#include "platform/code_signing/sim/signature_record_code_signing.h"
#include "platform/process_info/sim/simulated_process_info.h"
#include "runtime/core/json.h"

#include <QDirIterator>
#include <QMap>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <functional>
#include <utility>

namespace qv::updroverkit::test {

namespace sf = updrover::stagefixture;
namespace shared = updrover::shared;

inline QUrl fileUrl(const QString &path) { return QUrl::fromLocalFile(path); }

// How `call` ended, as one word or message: "ok"; an install-request failure's message;
// "provenance: " and the stage provenance message; a preparation error's or a client
// error's case name; "os" for the file system, "json" for the JSON reader.
inline QString installOutcome(const std::function<void()> &call)
{
    try {
        call();
    } catch (const MacInstallRequestError &error) {
        return error.message();
    } catch (const StageProvenanceError &error) {
        return QStringLiteral("provenance: ") + error.message();
    } catch (const MacInstallPreparationError &error) {
        return shared::enumName(error.code());
    } catch (const MacInstallClientError &error) {
        return shared::enumName(error.code());
    } catch (const RuntimeFileError &) {
        return QStringLiteral("os");
    } catch (const shared::FileDigestError &) {
        return QStringLiteral("os");
    } catch (const shared::JsonDocumentError &) {
        return QStringLiteral("json");
    }
    return QStringLiteral("ok");
}

// Every object below `root` with its kind, content or link target and modification
// time, links not followed: equal snapshots mean nothing was written.
inline QMap<QString, QString> treeSnapshot(const QString &root)
{
    QMap<QString, QString> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status {};
        ::lstat(QFile::encodeName(path).constData(), &status);
        QString description = QStringLiteral("%1 %2.%3 ")
                                  .arg(status.st_mode, 0, 8)
                                  .arg(qint64(status.st_mtim.tv_sec))
                                  .arg(qint64(status.st_mtim.tv_nsec));
        if (S_ISLNK(status.st_mode)) {
            description += QFileInfo(path).symLinkTarget();
        } else if (S_ISREG(status.st_mode)) {
            description += shared::sha256DigestText(sf::readFile(path));
        }
        tree.insert(path.mid(root.size()), description);
    }
    return tree;
}

// An information property list holding `entries` (key, then the value's XML element).
inline QByteArray infoPlist(const QList<std::pair<QString, QString>> &entries)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto &[key, value] : entries) {
        xml += "\t<key>" + key.toUtf8() + "</key>\n\t" + value.toUtf8() + "\n";
    }
    return xml + "</dict>\n</plist>\n";
}

inline QString xmlString(const QString &text) { return "<string>" + text.toHtmlEscaped() + "</string>"; }

// The manifest's signed form: the whole document with an empty signature value.
inline QByteArray signedPayload(Json manifest)
{
    manifest["signature"]["value"] = "";
    return shared::canonicalJsonBytes(manifest);
}

// A stage as the updater leaves it: "updrover_stage_<nonce>" holding the staged bundle
// ("zip", "dmg") or nothing more ("pkgInstaller"), the retained artifact, the signed
// release manifest (sorted and indented, as the updater keeps it) and the sealed marker.
// Tests change the parts they are about, then call build().
class InstallStage {
public:
    explicit InstallStage(QString kind = QStringLiteral("zip")) : kind(std::move(kind))
    {
        root = sf::makeStage(dir.path(), nonce);
        manifest = Json::parse(R"({
            "schemaVersion": 3,
            "platform": "macos",
            "packageId": "com.quorvane.app",
            "version": "2.1.0",
            "buildNumber": 210,
            "channel": "stable",
            "artifact": {"kind": "", "url": "https://releases.quorvane.test/2.1.0/Quorvane.zip", "sha256": "", "length": 0},
            "signature": {"algorithm": "ed25519", "publicKeyId": "release-root-1", "value": ""}
        })");
        manifest["artifact"]["kind"] = this->kind.toStdString();
        if (this->kind == u"pkgInstaller") {
            manifest["install"] = Json::parse(
                R"({"strategy": "pkgInstaller", "macosPkg": {"expectedPackageIds": ["com.quorvane.pkg"], "relaunchAfterInstall": false}})");
        }
    }

    // The signed manifest for the current `manifest` and `artifact`, signed by `signer`.
    Json signedManifest(const updrover::test::TestSigningKey &signer) const
    {
        Json signedDocument = manifest;
        if (fillArtifactIdentity && signedDocument["artifact"].is_object()) {
            signedDocument["artifact"]["sha256"] = shared::sha256DigestText(artifact).toStdString();
            signedDocument["artifact"]["length"] = artifact.size();
        }
        // A manifest the canonical writer refuses (a real number) has no signed form; the
        // verifier refuses it before looking at the signature.
        QString value = QString::fromLatin1(QByteArray(64, '\0').toBase64());
        try {
            value = signer.signBase64(signedPayload(signedDocument));
        } catch (const shared::CanonicalJsonError &) {
        }
        signedDocument["signature"]["value"] = value.toStdString();
        return signedDocument;
    }

    // Writes everything and seals the marker.
    void build()
    {
        built = true;
        if (kind == u"zip" || kind == u"dmg") {
            sf::writeFile(appPath() + "/Contents/Info.plist",
                          infoPlist({{"CFBundleIdentifier", xmlString(bundleIdentifier)}}));
            sf::writeFile(appPath() + "/Contents/MacOS/quorvane", "new version");
            sf::makeLink(appPath() + "/Contents/Resources", "MacOS");
        }
        const std::optional<QString> artifactName = macStagedArtifactFileName(kind);
        if (artifactName) {
            sf::writeFile(root + u'/' + *artifactName, artifactOnDisk.value_or(artifact));
        }
        written = signedManifest(signingKey);
        sf::writeFile(manifestPath(), manifestBytes.value_or(QByteArray::fromStdString(shared::sortJsonValue(written).dump(2))));
        seal();
    }

    // Seals the marker over what the stage holds now, with the signed identity unless
    // the test overrides it.
    void seal()
    {
        state = StageProvenance::write(fileUrl(root), nonce, markerPackageId.value_or(packageId),
                                       markerDescriptorSHA256.value_or(descriptorSHA256()),
                                       markerArtifactSHA256.value_or(artifactSHA256()));
    }

    QString descriptorSHA256() const
    {
        try {
            return shared::sha256DigestText(shared::canonicalJsonBytes(written));
        } catch (const shared::CanonicalJsonError &) {
            return sf::digestB;
        }
    }
    QString artifactSHA256() const
    {
        const Json *sha256 = written.is_object() && written.contains("artifact") && written["artifact"].is_object()
                                 ? &written["artifact"]["sha256"]
                                 : nullptr;
        return sha256 && sha256->is_string() ? QString::fromStdString(sha256->get<std::string>()) : sf::digestA;
    }

    TrustedReleasePublicKeys trustedKeys() const { return {{keyId, trustedKey.value_or(signingKey.publicKey)}}; }

    QString appPath() const { return root + "/Quorvane.app"; }
    QString manifestPath() const { return root + "/.updrover_release_manifest.json"; }
    QString stagedPath() const { return kind == u"pkgInstaller" ? root : appPath(); }

    MacVerifiedStage verify(const QString &expectedPackageID = QStringLiteral("com.quorvane.app")) const
    {
        return MacVerifiedStage::loadAndVerify(fileUrl(stagedPath()), fileUrl(root), expectedPackageID, trustedKeys());
    }

    QTemporaryDir dir;
    QString kind;
    QString nonce = shared::newUuidV4Text();
    QString root;
    QString keyId = QStringLiteral("release-root-1");
    QString packageId = QStringLiteral("com.quorvane.app");
    QString bundleIdentifier = QStringLiteral("com.quorvane.app");
    updrover::test::TestSigningKey signingKey = updrover::test::TestSigningKey::generate();
    // The key the verifier trusts under `keyId`; the signing key's public key by default.
    std::optional<QByteArray> trustedKey;
    QByteArray artifact = QByteArray("signed artifact bytes\n").repeated(100);
    // Different bytes on disk than the ones the manifest signs.
    std::optional<QByteArray> artifactOnDisk;
    // Whether the manifest is given the artifact's real digest and length.
    bool fillArtifactIdentity = true;
    Json manifest;
    // Manifest file bytes other than the signed manifest in the updater's layout.
    std::optional<QByteArray> manifestBytes;
    std::optional<QString> markerPackageId;
    std::optional<QString> markerDescriptorSHA256;
    std::optional<QString> markerArtifactSHA256;
    // After build(): the manifest as signed and the sealed marker.
    bool built = false;
    Json written;
    StageProvenanceState state;
};

// The running application as the install half sees it: a bundle with its information
// dictionary and executable, signed by a fresh anchor of the trust root, and its helper.
class HostBundle {
public:
    HostBundle()
    {
        processes->setProcess(processes->currentProcessIdentifier(),
                              {platform::ProcessStartTime{1700000000, 123456}, std::nullopt, std::nullopt});
    }

    QString path() const { return dir.path() + "/Quorvane.app"; }
    QString helperPath() const { return path() + "/Contents/Helpers/UpdroverInstallHelper"; }

    void writeInfo(const QList<std::pair<QString, QString>> &entries)
    {
        sf::writeFile(path() + "/Contents/Info.plist", infoPlist(entries));
    }

    // An information dictionary with every key the install half reads.
    QList<std::pair<QString, QString>> standardInfo() const
    {
        return {{"CFBundleIdentifier", xmlString("com.quorvane.app")},
                {"CFBundleExecutable", xmlString("quorvane")},
                {"CFBundleShortVersionString", xmlString("2.0.0")},
                {"CFBundleVersion", xmlString("200")},
                {"UpdroverInstallPolicyID", xmlString("com.quorvane.install-policy")},
                {"UpdroverInstallHelperServiceID", xmlString("com.quorvane.install-helper")},
                {"UpdroverInstallHelperRequirement",
                 xmlString("identifier \"com.quorvane.install-helper\" and anchor trusted and "
                           "certificate leaf[subject.OU] = \"QUORVANE1\"")}};
    }

    void build(const QList<std::pair<QString, QString>> &info)
    {
        writeInfo(info);
        sf::writeFile(path() + "/Contents/MacOS/quorvane", "running version");
        signApp();
    }

    void signApp(const std::optional<QString> &designated = std::nullopt)
    {
        platform::CodeSignatureWriter::signBundle(path(), "Contents/MacOS/quorvane",
                                                  {"com.quorvane.app", "QUORVANE1", std::nullopt, designated}, anchor);
    }

    std::shared_ptr<platform::SignatureRecordCodeSigning> codeSigning() const
    {
        return std::make_shared<platform::SignatureRecordCodeSigning>(
            platform::CodeSigningTrustRoot::fromDocument(anchor.trustRootDocument()), processes);
    }

    QTemporaryDir dir;
    platform::CodeSigningAnchorKey anchor = platform::CodeSigningAnchorKey::generate("quorvane-local");
    std::shared_ptr<platform::SimulatedProcessInfo> processes = std::make_shared<platform::SimulatedProcessInfo>(4242);
};

} // namespace qv::updroverkit::test

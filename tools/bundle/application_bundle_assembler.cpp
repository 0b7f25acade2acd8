/*
 * Builds an application bundle on disk, packs a bundle into a zip archive, and reads release keys
 * out of an update profile. Assembly starts from an empty place, writes the property list, copies
 * the executables and, where an install helper is given, adds its daemon entry and a policy
 * carried in its signature; signing the whole bundle comes last, once the contents are final.
 * Zipping is a separate step for a finished bundle. Failures detected here are thrown as
 * BundleAssemblyError, and a half-built bundle is left where it is.
 */
#include "tools/bundle/application_bundle_assembler.h"

#include "packages/updrover/shared/canonical_json.h"
#include "platform/app_bundle/application_bundle.h"
#include "platform/code_signing/sim/code_signature_writer.h"
#include "runtime/core/json.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <sys/stat.h>

namespace qv::bundle {

namespace {

constexpr zip_uint32_t kDeflateLevel = 6;

// Escaping matters even for fixed texts: the quotes in `identifier "..."` become &quot; and a & in
// a value cannot break the XML.
QString xmlString(const QString &text) { return "<string>" + text.toHtmlEscaped() + "</string>"; }

// Values are XML elements ready to insert (<string>, <data>, <dict>), while keys go in unescaped,
// so they must be plain names. Entries keep the order of the list.
QByteArray infoPlist(const QList<std::pair<QString, QString>> &entries)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto &[key, value] : entries) {
        xml += "\t<key>" + key.toUtf8() + "</key>\n\t" + value.toUtf8() + "\n";
    }
    return xml + "</dict>\n</plist>\n";
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        throw BundleAssemblyError("Cannot write " + path.toStdString());
    }
}

void copyExecutable(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).path());
    // QFile::copy refuses to overwrite, so an existing target has to go first.
    QFile::remove(to);
    if (!QFile::copy(from, to)) {
        throw BundleAssemblyError("Cannot copy " + from.toStdString() + " to " + to.toStdString());
    }
    // Keeps the source's permissions but grants the owner read, write and execute: a 0555 source
    // ends up 0755, one with 0644 as 0744.
    QFile::setPermissions(to, QFile::permissions(from) | QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace

void assembleApplicationBundle(const ApplicationBundleSpec &spec)
{
    const platform::ApplicationBundle bundle(spec.bundlePath);
    // The old bundle goes as a whole, so that no file of an earlier assembly ends up in the new
    // one.
    if (QFileInfo::exists(bundle.path()) && !QDir(bundle.path()).removeRecursively()) {
        throw BundleAssemblyError("Cannot replace " + bundle.path().toStdString());
    }
    // CFBundleExecutable must stay the name that the main executable is copied to and that
    // signBundle is given below. The install entries are written even when the spec has no helper.
    writeFile(bundle.infoPlistPath(),
              infoPlist({{"CFBundleIdentifier", xmlString(spec.bundleIdentifier)},
                         {"CFBundleExecutable", xmlString("quorvane")},
                         {"CFBundleShortVersionString", xmlString(spec.version)},
                         {"CFBundleVersion", xmlString(spec.buildNumber)},
                         {"UpdroverInstallPolicyID", xmlString(kInstallPolicyID)},
                         {"UpdroverInstallHelperServiceID", xmlString(kInstallHelperServiceID)},
                         {"UpdroverInstallHelperLaunchDaemonPlistName",
                          xmlString(QStringLiteral("%1.plist").arg(kInstallHelperServiceID))},
                         {"UpdroverInstallHelperRequirement",
                          xmlString(QStringLiteral("identifier \"%1\"").arg(kInstallHelperServiceID))}}));
    copyExecutable(spec.executable, bundle.executablePath("quorvane"));
    // These keep their own file names. The names must differ from each other and from "quorvane",
    // since copyExecutable replaces a file already there.
    for (const QString &file : spec.besideExecutable) {
        copyExecutable(file, bundle.executablePath(QFileInfo(file).fileName()));
    }

    if (!spec.installHelper.isEmpty()) {
        const QString helper = bundle.helperPath("UpdroverInstallHelper");
        copyExecutable(spec.installHelper, helper);
        // The helper as a daemon (root's, started through polkit, on Linux).
        writeFile(bundle.launchDaemonsPath() + QStringLiteral("/%1.plist").arg(kInstallHelperServiceID),
                  infoPlist({{"Label", xmlString(kInstallHelperServiceID)},
                             {"BundleProgram", xmlString("Contents/Helpers/UpdroverInstallHelper")},
                             {"MachServices", QStringLiteral("<dict><key>%1</key><true/></dict>").arg(kInstallHelperServiceID)}}));
        Json policy = {{"policyVersion", 1},
                       {"applicationPackageId", spec.bundleIdentifier.toStdString()},
                       {"helperServiceId", kInstallHelperServiceID},
                       {"releaseRootPublicKeys", Json::array()}};
        for (auto it = spec.releaseKeys.constBegin(); it != spec.releaseKeys.constEnd(); ++it) {
            policy["releaseRootPublicKeys"].push_back({{"algorithm", "ed25519"},
                                                       {"keyId", it.key().toStdString()},
                                                       {"publicKeyBase64", it.value().toBase64().toStdString()}});
        }
        const QByteArray policyBytes = QByteArray::fromStdString(policy.dump(2));
        // Taken from the JSON value, not from policyBytes, so the indentation of the embedded text
        // plays no part in the digest.
        const QString digest = updrover::shared::canonicalJsonSha256(policy);
        const QByteArray helperInfo =
            infoPlist({{"CFBundleIdentifier", xmlString(kInstallHelperServiceID)},
                       {"UpdroverSealedPolicy", "<data>" + QString::fromLatin1(policyBytes.toBase64()) + "</data>"},
                       {"UpdroverSealedPolicySHA256", xmlString(digest)}});
        // Signed before the bundle: the outer signature covers the nested code as it stands, so
        // changing the helper afterwards would invalidate it.
        platform::CodeSignatureWriter::signFile(helper, {kInstallHelperServiceID, {}, helperInfo, std::nullopt}, std::nullopt);
    }
    platform::CodeSignatureWriter::signBundle(bundle.path(), "Contents/MacOS/quorvane",
                                              {spec.bundleIdentifier, {}, std::nullopt, std::nullopt}, std::nullopt);
}

void zipApplicationBundle(const QString &bundlePath, const QString &zipPath)
{
    QFile::remove(zipPath);
    int status = 0;
    // ZIP_EXCL fails on an existing file, so an old archive that could not be removed is reported
    // here and never added to.
    zip_t *archive = zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_EXCL, &status);
    if (!archive) {
        throw BundleAssemblyError("Cannot create " + zipPath.toStdString());
    }
    // Drops the pending archive without writing it, then throws; code after a call to it does not
    // run.
    const auto fail = [&](const QString &what) {
        zip_discard(archive);
        throw BundleAssemblyError(what.toStdString());
    };
    const QFileInfo bundle(bundlePath);
    const QString prefix = bundle.absoluteDir().absolutePath() + u'/';
    // The iterator lists only what lies inside the bundle, so its own folder is added by hand.
    QStringList paths{bundle.absoluteFilePath()};
    // Hidden brings in dot files, and System brings in dangling links, which the loop below then
    // refuses instead of leaving them out unnoticed.
    QDirIterator it(bundlePath, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        paths << it.next();
    }
    // Directory order is unspecified; sorting makes the entry order repeatable and puts each
    // folder ahead of its contents.
    paths.sort();
    for (const QString &path : paths) {
        const QFileInfo info(path);
        // For a bundle at /out/App.app the prefix is /out/, giving entries such as
        // App.app/Contents/ with a slash at the end for a folder.
        const QByteArray name = (path.mid(prefix.size()) + (info.isDir() ? QStringLiteral("/") : QString())).toUtf8();
        struct stat st {};
        // lstat looks at the link itself where stat would follow it; one symbolic link stops the
        // whole archive.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISLNK(st.st_mode)) {
            fail(QStringLiteral("Cannot archive %1").arg(path));
        }
        zip_int64_t index = -1;
        if (info.isDir()) {
            index = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // Start 0 and length -1 mean the whole file. libzip reads it only in zip_close, so the
            // bundle must stay unchanged until then.
            zip_source_t *source = zip_source_file(archive, QFile::encodeName(path).constData(), 0, -1);
            if (!source) {
                fail(QStringLiteral("Cannot read %1").arg(path));
            }
            index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
            // The archive owns the source only once the add succeeds; after a failure it is still
            // ours to free, and the check on index below reports it.
            if (index < 0) {
                zip_source_free(source);
            }
        }
        // zlib's usual level: libzip's own default is the slowest one (9), which takes four
        // to five times as long on an executable for about one percent less.
        if (index >= 0 && !info.isDir()
            && zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, kDeflateLevel) != 0) {
            fail(QStringLiteral("Cannot archive %1").arg(path));
        }
        // The Unix mode goes in the upper 16 bits, so 0100755 is stored as 0x81ED0000; without it,
        // unpacked executables would lose their execute bit.
        if (index < 0
            || zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                zip_uint32_t(st.st_mode) << 16)
                   != 0) {
            fail(QStringLiteral("Cannot archive %1").arg(path));
        }
    }
    // Reading, compressing and writing happen here, so a file that has become unreadable or a full
    // disk shows up only now. A failed close leaves the archive open, for fail to discard.
    if (zip_close(archive) != 0) {
        fail(QStringLiteral("Cannot write %1").arg(zipPath));
    }
}

QMap<QString, QByteArray> releaseKeysOfUpdateProfile(const QByteArray &profile)
{
    // With exceptions off, malformed JSON gives a discarded value, which is no object and so ends
    // in the same error as missing keys.
    const Json document = Json::parse(profile.cbegin(), profile.cend(), nullptr, false);
    if (!document.is_object() || !document.contains("publicKeys") || !document["publicKeys"].is_object()) {
        throw BundleAssemblyError("The update profile names no public keys.");
    }
    QMap<QString, QByteArray> keys;
    for (const auto &[id, value] : document["publicKeys"].items()) {
        if (!value.is_string()) {
            throw BundleAssemblyError("The update profile's key " + id + " is not text.");
        }
        keys.insert(QString::fromStdString(id), QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>())));
    }
    return keys;
}

} // namespace qv::bundle

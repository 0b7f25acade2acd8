#include "tools/devcloud/release_signer.h"

#include "packages/updrover/shared/digest.h"
#include "runtime/core/error.h"
#include "runtime/core/json.h"

#include <sodium.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace qv::devcloud {

namespace {

Json readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    }
    const QByteArray text = file.readAll();
    Json value = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        throw Error(QStringLiteral("%1 is not a JSON object.").arg(path).toStdString());
    }
    return value;
}

void writeFile(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions = {})
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        throw Error(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()).toStdString());
    }
    if (permissions && !file.setPermissions(permissions)) {
        throw Error(QStringLiteral("Cannot restrict %1 to its owner.").arg(path).toStdString());
    }
    if (!file.commit()) {
        throw Error(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()).toStdString());
    }
}

void requireSodium()
{
    if (sodium_init() < 0) {
        throw Error("libsodium cannot be initialised.");
    }
}

// The feed address of a path inside the folder.
QUrl feedUrl(const QUrl &feedBase, const QString &relativePath)
{
    QUrl base = feedBase;
    if (!base.path().endsWith(u'/')) {
        base.setPath(base.path() + u'/');
    }
    return base.resolved(QUrl(relativePath));
}

// `value` resolved against `documentUrl` when it is relative; absolute values stay.
QString resolvedUrl(const std::string &value, const QUrl &documentUrl)
{
    const QUrl url(QString::fromStdString(value));
    return url.isRelative() ? documentUrl.resolved(url).toString(QUrl::FullyEncoded) : QString::fromStdString(value);
}

// The file in `folder` that `url` names, when it is an address inside the feed.
QString fileInFeed(const QString &folder, const QUrl &feedBase, const QUrl &url)
{
    const QString base = feedUrl(feedBase, QString()).toString(QUrl::FullyEncoded);
    const QString text = url.toString(QUrl::FullyEncoded);
    if (!text.startsWith(base)) {
        return {};
    }
    const QString relative = QUrl::fromPercentEncoding(text.mid(base.size()).toUtf8());
    if (relative.isEmpty() || relative.split(u'/').contains(QStringLiteral(".."))) {
        return {};
    }
    const QString path = QDir(folder).filePath(relative);
    return QFileInfo(path).isFile() ? path : QString();
}

} // namespace

ReleaseSigningKey ReleaseSigningKey::generate()
{
    requireSodium();
    ReleaseSigningKey key;
    key._publicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    key._secretKey = QByteArray(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(key._publicKey.data()),
                        reinterpret_cast<unsigned char *>(key._secretKey.data()));
    key._keyId = QStringLiteral("devcloud-") + updrover::shared::sha256DigestText(key._publicKey).left(12);
    return key;
}

ReleaseSigningKey ReleaseSigningKey::load(const QString &path)
{
    const Json json = readJson(path);
    ReleaseSigningKey key;
    try {
        key._keyId = QString::fromStdString(json.at("publicKeyId").get<std::string>());
        key._publicKey = QByteArray::fromBase64(QByteArray::fromStdString(json.at("publicKey").get<std::string>()));
        key._secretKey = QByteArray::fromBase64(QByteArray::fromStdString(json.at("secretKey").get<std::string>()));
    } catch (const Json::exception &) {
        throw Error(QStringLiteral("%1 is not a release signing key.").arg(path).toStdString());
    }
    if (key._keyId.trimmed().isEmpty() || key._publicKey.size() != crypto_sign_PUBLICKEYBYTES
        || key._secretKey.size() != crypto_sign_SECRETKEYBYTES || !key._secretKey.endsWith(key._publicKey)) {
        throw Error(QStringLiteral("%1 is not a release signing key.").arg(path).toStdString());
    }
    return key;
}

ReleaseSigningKey ReleaseSigningKey::loadOrCreate(const QString &path)
{
    if (QFileInfo::exists(path)) {
        return load(path);
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    ReleaseSigningKey key = generate();
    key.save(path);
    return key;
}

QString ReleaseSigningKey::defaultPath()
{
    const QString configured = qEnvironmentVariable("QUORVANE_RELEASE_SIGNING_KEY");
    if (!configured.isEmpty()) {
        return configured;
    }
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("quorvane-devcloud/release-signing-key.json"));
}

void ReleaseSigningKey::save(const QString &path) const
{
    const Json json{{"publicKeyId", toStd(_keyId)},
                    {"publicKey", _publicKey.toBase64().toStdString()},
                    {"secretKey", _secretKey.toBase64().toStdString()}};
    writeFile(path, QByteArray::fromStdString(json.dump(2)) + '\n', QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QByteArray ReleaseSigningKey::sign(QByteArrayView message) const
{
    requireSodium();
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char *>(_secretKey.constData()));
    return signature;
}

QByteArray noReleaseIndex(const ReleaseSigningKey &key)
{
    const Json index{{"schemaVersion", 3}, {"appName", "Quorvane"}, {"items", Json::array()}};
    return QByteArray::fromStdString(signReleaseDocumentWith(ReleaseDocument::index, index, key).dump(2)) + '\n';
}

QStringList signReleaseFolder(const QString &folderPath, const QUrl &feedBase, const ReleaseSigningKey &key)
{
    // Absolute, so every descriptor's place in the feed is its path below this folder.
    const QString folder = QFileInfo(folderPath).absoluteFilePath();
    const QString indexPath = QDir(folder).filePath(QStringLiteral("app-archive.json"));
    if (!QFileInfo(indexPath).isFile()) {
        throw Error(QStringLiteral("%1 has no app-archive.json.").arg(folder).toStdString());
    }
    QStringList report;

    QStringList descriptors;
    QDirIterator files(folder, {QStringLiteral("release.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        descriptors << files.next();
    }
    descriptors.sort();
    for (const QString &path : std::as_const(descriptors)) {
        const QString relative = QDir(folder).relativeFilePath(path);
        const QUrl documentUrl = feedUrl(feedBase, relative);
        Json descriptor = readJson(path);
        if (descriptor.contains("artifact") && descriptor["artifact"].is_object()
            && descriptor["artifact"].contains("url") && descriptor["artifact"]["url"].is_string()) {
            Json &artifact = descriptor["artifact"];
            const QString url = resolvedUrl(artifact["url"].get<std::string>(), documentUrl);
            artifact["url"] = toStd(url);
            const QString file = fileInFeed(folder, feedBase, QUrl(url));
            if (!file.isEmpty()) {
                artifact["length"] = QFileInfo(file).size();
                artifact["sha256"] = toStd(updrover::shared::FileSha256(file).run());
            }
        }
        const Json signedDescriptor = signReleaseDocumentWith(ReleaseDocument::descriptor, descriptor, key);
        writeFile(path, QByteArray::fromStdString(signedDescriptor.dump(2)) + '\n');
        report << QStringLiteral("signed %1").arg(relative);
    }

    const QUrl indexUrl = feedUrl(feedBase, QStringLiteral("app-archive.json"));
    Json index = readJson(indexPath);
    if (index.contains("items") && index["items"].is_array()) {
        for (Json &item : index["items"]) {
            if (item.is_object() && item.contains("release") && item["release"].is_string()) {
                item["release"] = toStd(resolvedUrl(item["release"].get<std::string>(), indexUrl));
            }
        }
    }
    const Json signedIndex = signReleaseDocumentWith(ReleaseDocument::index, index, key);
    writeFile(indexPath, QByteArray::fromStdString(signedIndex.dump(2)) + '\n');
    report << QStringLiteral("signed app-archive.json");
    return report;
}

} // namespace qv::devcloud

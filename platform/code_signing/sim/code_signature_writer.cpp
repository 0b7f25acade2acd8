#include "platform/code_signing/sim/code_signature_writer.h"

#include "platform/app_bundle/application_bundle.h"
#include "platform/code_signing/sim/signature_record.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace qv::platform {

namespace {

namespace record = signature_record;

[[noreturn]] void refuseWrite(const QString &why) { throw CodeSignatureWriteError(why.toStdString()); }

QString requiredFileDigest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        refuseWrite(QStringLiteral("Cannot read ") + path);
    }
    return QString::fromLatin1(hash.result().toHex());
}

void write(const QString &path, const record::Payload &payload, const std::optional<CodeSigningAnchorKey> &anchor)
{
    record::Record signature{record::payloadBytes(payload), payload, {}, {}};
    if (anchor) {
        if (sodium_init() < 0 || anchor->secretKey.size() != crypto_sign_SECRETKEYBYTES) {
            refuseWrite(QStringLiteral("The anchor's secret key is unusable."));
        }
        const QByteArray message = QByteArray(record::domain) + signature.payloadBytes;
        signature.anchor = anchor->id;
        signature.signature = QByteArray(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(message.constData()),
                             static_cast<unsigned long long>(message.size()),
                             reinterpret_cast<const unsigned char *>(anchor->secretKey.constData()));
    }
    const QString recordPath = record::recordPath(path);
    QDir().mkpath(QFileInfo(recordPath).path());
    QSaveFile file(recordPath);
    const QByteArray bytes = record::recordBytes(signature);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        refuseWrite(QStringLiteral("Cannot write ") + recordPath);
    }
}

record::Payload payloadFor(const CodeSignatureContent &content, const std::optional<CodeSigningAnchorKey> &anchor)
{
    if (content.identifier.isEmpty() || (anchor && content.teamIdentifier.isEmpty())) {
        refuseWrite(QStringLiteral("A signature needs an identifier, and a team when an anchor signs it."));
    }
    record::Payload payload;
    payload.identifier = content.identifier;
    payload.teamIdentifier = anchor ? content.teamIdentifier : QString();
    payload.adhoc = !anchor;
    payload.designatedRequirement = content.designatedRequirement;
    return payload;
}

} // namespace

CodeSigningAnchorKey CodeSigningAnchorKey::generate(const QString &id)
{
    if (sodium_init() < 0) {
        refuseWrite(QStringLiteral("libsodium failed to initialise"));
    }
    CodeSigningAnchorKey key{id, QByteArray(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized),
                             QByteArray(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized)};
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(key.publicKey.data()),
                        reinterpret_cast<unsigned char *>(key.secretKey.data()));
    return key;
}

QByteArray CodeSigningAnchorKey::trustRootDocument() const
{
    const QJsonObject anchor{{QStringLiteral("id"), id},
                             {QStringLiteral("publicKeyBase64"), QString::fromLatin1(publicKey.toBase64())}};
    return QJsonDocument(QJsonObject{{QStringLiteral("anchors"), QJsonArray{anchor}}}).toJson(QJsonDocument::Compact);
}

void CodeSignatureWriter::signBundle(const QString &bundlePath, const QString &executableRelativePath,
                                     const CodeSignatureContent &content,
                                     const std::optional<CodeSigningAnchorKey> &anchor)
{
    const ApplicationBundle bundle(bundlePath);
    record::Payload payload = payloadFor(content, anchor);
    payload.executable = executableRelativePath;
    payload.executableSHA256 = requiredFileDigest(bundle.path() + u'/' + executableRelativePath);
    QFile infoPlist(bundle.infoPlistPath());
    if (infoPlist.exists()) {
        if (!infoPlist.open(QIODevice::ReadOnly)) {
            refuseWrite(QStringLiteral("Cannot read ") + bundle.infoPlistPath());
        }
        payload.infoPlist = infoPlist.readAll();
    }
    write(bundle.path(), payload, anchor);
}

void CodeSignatureWriter::signFile(const QString &filePath, const CodeSignatureContent &content,
                                   const std::optional<CodeSigningAnchorKey> &anchor)
{
    record::Payload payload = payloadFor(content, anchor);
    payload.executableSHA256 = requiredFileDigest(filePath);
    payload.infoPlist = content.embeddedInfoPlist;
    write(filePath, payload, anchor);
}

} // namespace qv::platform

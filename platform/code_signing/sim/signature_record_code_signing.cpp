#include "platform/code_signing/sim/signature_record_code_signing.h"

#include "platform/app_bundle/application_bundle.h"
#include "platform/code_signing/sim/signature_record.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace qv::platform {

namespace {

namespace record = signature_record;

struct Loaded {
    CodeSigningStatus status = CodeSigningStatus::success;
    std::optional<record::Record> value;
};

bool exists(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0;
}

std::optional<QByteArray> readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // Records and property lists are small; a huge one is not a record.
    const QByteArray bytes = file.read(qint64(4) << 20);
    if (file.error() != QFileDevice::NoError || !file.atEnd()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<QString> fileDigest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        return std::nullopt;
    }
    return QString::fromLatin1(hash.result().toHex());
}

Loaded load(const QString &path)
{
    if (!exists(path)) {
        return {CodeSigningStatus::codeUnavailable, std::nullopt};
    }
    const QString recordPath = record::recordPath(path);
    if (!exists(recordPath)) {
        return {CodeSigningStatus::notSigned, std::nullopt};
    }
    const auto bytes = readSmallFile(recordPath);
    const auto parsed = bytes ? record::readRecord(*bytes) : std::nullopt;
    // A single executable's record names no executable of its own; a bundle's must.
    if (!parsed || parsed->payload.executable.isEmpty() != !QFileInfo(path).isDir()) {
        return {CodeSigningStatus::signatureInvalid, std::nullopt};
    }
    return {CodeSigningStatus::success, parsed};
}

CodeSigningInformation informationOf(const record::Payload &payload, const CodeRequirement &designated)
{
    return {payload.identifier, payload.teamIdentifier, payload.adhoc, payload.executableSHA256, payload.infoPlist,
            designated.text()};
}

std::optional<CodeRequirement> designatedRequirement(const record::Payload &payload)
{
    if (payload.designatedRequirement) {
        return CodeRequirement::tryCompile(*payload.designatedRequirement);
    }
    return CodeRequirement::designatedFor(informationOf(payload, CodeRequirement{}));
}

} // namespace

SignatureRecordCodeSigning::SignatureRecordCodeSigning(CodeSigningTrustRoot trustRoot,
                                                       std::shared_ptr<const ProcessInfo> processes)
    : _trustRoot(std::move(trustRoot)), _processes(std::move(processes))
{
    if (sodium_init() < 0) {
        throw Error("libsodium failed to initialise");
    }
}

CodeSigningStatus SignatureRecordCodeSigning::checkStaticCode(const QString &path, const CodeRequirement *requirement) const
{
    const Loaded loaded = load(path);
    if (!loaded.value) {
        return loaded.status;
    }
    const record::Record &signature = *loaded.value;
    if (!signature.payload.adhoc) {
        const std::optional<QByteArray> key = _trustRoot.anchorKey(signature.anchor);
        const QByteArray message = QByteArray(record::domain) + signature.payloadBytes;
        if (!key || key->size() != crypto_sign_PUBLICKEYBYTES
            || crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.signature.constData()),
                                           reinterpret_cast<const unsigned char *>(message.constData()),
                                           static_cast<unsigned long long>(message.size()),
                                           reinterpret_cast<const unsigned char *>(key->constData()))
                   != 0) {
            return CodeSigningStatus::signatureInvalid;
        }
    }
    const bool isBundle = !signature.payload.executable.isEmpty();
    const QString executable = isBundle ? path + u'/' + signature.payload.executable : path;
    const std::optional<QString> digest = fileDigest(executable);
    if (!digest) {
        return exists(executable) ? CodeSigningStatus::codeUnavailable : CodeSigningStatus::codeModified;
    }
    if (*digest != signature.payload.executableSHA256) {
        return CodeSigningStatus::codeModified;
    }
    if (isBundle) {
        // The bundle's information property list is bound byte for byte.
        const QString infoPlist = ApplicationBundle(path).infoPlistPath();
        const std::optional<QByteArray> onDisk = exists(infoPlist) ? readSmallFile(infoPlist) : std::nullopt;
        if (onDisk != signature.payload.infoPlist) {
            return CodeSigningStatus::codeModified;
        }
    }
    const std::optional<CodeRequirement> designated = designatedRequirement(signature.payload);
    if (!designated) {
        return CodeSigningStatus::signatureInvalid;
    }
    if (requirement && !requirement->isSatisfiedBy(informationOf(signature.payload, *designated))) {
        return CodeSigningStatus::requirementNotSatisfied;
    }
    return CodeSigningStatus::success;
}

CodeSigningResult<CodeSigningInformation> SignatureRecordCodeSigning::signingInformation(const QString &path) const
{
    const Loaded loaded = load(path);
    if (!loaded.value) {
        return CodeSigningResult<CodeSigningInformation>::failure(loaded.status);
    }
    const std::optional<CodeRequirement> designated = designatedRequirement(loaded.value->payload);
    if (!designated) {
        return CodeSigningResult<CodeSigningInformation>::failure(CodeSigningStatus::signatureInvalid);
    }
    return {CodeSigningStatus::success, informationOf(loaded.value->payload, *designated)};
}

CodeSigningResult<QString> SignatureRecordCodeSigning::guestCodePath(std::int32_t processIdentifier) const
{
    using Result = CodeSigningResult<QString>;
    if (processIdentifier < 1 || !_processes) {
        return Result::failure(CodeSigningStatus::processUnavailable);
    }
    const std::optional<QString> executable = _processes->executablePath(processIdentifier);
    const std::optional<ProcessExecutableIdentity> running = _processes->executableIdentity(processIdentifier);
    if (!executable || !running || fileExecutableIdentity(*executable) != running) {
        return Result::failure(CodeSigningStatus::processUnavailable);
    }
    // A process that runs a signed bundle's main executable is that bundle's code.
    if (const auto bundle = ApplicationBundle::enclosing(*executable)) {
        const Loaded loaded = load(bundle->path());
        if (loaded.value
            && QDir::cleanPath(bundle->path() + u'/' + loaded.value->payload.executable) == QDir::cleanPath(*executable)) {
            return {CodeSigningStatus::success, bundle->path()};
        }
    }
    return {CodeSigningStatus::success, QDir::cleanPath(*executable)};
}

} // namespace qv::platform

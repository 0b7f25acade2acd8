#include "platform/code_signing/sim/signature_record.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>

namespace qv::platform::signature_record {

namespace {

std::optional<QByteArray> strictBase64(const QJsonValue &value)
{
    if (!value.isString()) {
        return std::nullopt;
    }
    const QByteArray encoded = value.toString().toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.toBase64() != encoded || QString::fromLatin1(encoded) != value.toString()) {
        return std::nullopt;
    }
    return *decoded;
}

std::optional<QJsonObject> object(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

bool keysWithin(const QJsonObject &object, const QStringList &required, const QStringList &optional)
{
    for (const QString &key : required) {
        if (!object.contains(key)) {
            return false;
        }
    }
    const QStringList keys = object.keys();
    return std::all_of(keys.begin(), keys.end(),
                       [&](const QString &key) { return required.contains(key) || optional.contains(key); });
}

// A relative path inside the bundle: no empty, "." or ".." component, not absolute.
bool isInsidePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(u'/')) {
        return false;
    }
    const QStringList parts = path.split(u'/');
    return std::none_of(parts.begin(), parts.end(),
                        [](const QString &part) { return part.isEmpty() || part == u"." || part == u".."; });
}

bool isDigestText(const QString &text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

} // namespace

QString recordPath(const QString &path)
{
    if (QFileInfo(path).isDir()) {
        return path + QStringLiteral("/Contents/_CodeSignature/signature.json");
    }
    return path + QStringLiteral(".signature");
}

QByteArray payloadBytes(const Payload &payload)
{
    QJsonObject object{{QStringLiteral("identifier"), payload.identifier},
                       {QStringLiteral("teamIdentifier"), payload.teamIdentifier},
                       {QStringLiteral("adhoc"), payload.adhoc},
                       {QStringLiteral("executable"), payload.executable},
                       {QStringLiteral("executableSha256"), payload.executableSHA256}};
    if (payload.infoPlist) {
        object.insert(QStringLiteral("infoPlist"), QString::fromLatin1(payload.infoPlist->toBase64()));
    }
    if (payload.designatedRequirement) {
        object.insert(QStringLiteral("designatedRequirement"), *payload.designatedRequirement);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<Payload> readPayload(const QByteArray &bytes)
{
    const auto json = object(bytes);
    if (!json
        || !keysWithin(*json,
                       {QStringLiteral("identifier"), QStringLiteral("teamIdentifier"), QStringLiteral("adhoc"),
                        QStringLiteral("executable"), QStringLiteral("executableSha256")},
                       {QStringLiteral("infoPlist"), QStringLiteral("designatedRequirement")})) {
        return std::nullopt;
    }
    const QJsonValue identifier = json->value(u"identifier");
    const QJsonValue team = json->value(u"teamIdentifier");
    const QJsonValue adhoc = json->value(u"adhoc");
    const QJsonValue executable = json->value(u"executable");
    const QJsonValue digest = json->value(u"executableSha256");
    if (!identifier.isString() || identifier.toString().isEmpty() || !team.isString() || !adhoc.isBool()
        || !executable.isString() || !digest.isString() || !isDigestText(digest.toString())) {
        return std::nullopt;
    }
    // An ad-hoc signature names no team; a signature by an anchor always names one.
    if (adhoc.toBool() != team.toString().isEmpty()) {
        return std::nullopt;
    }
    if (!executable.toString().isEmpty() && !isInsidePath(executable.toString())) {
        return std::nullopt;
    }
    Payload payload{identifier.toString(), team.toString(), adhoc.toBool(), executable.toString(), digest.toString(),
                    std::nullopt, std::nullopt};
    if (json->contains(u"infoPlist")) {
        payload.infoPlist = strictBase64(json->value(u"infoPlist"));
        if (!payload.infoPlist) {
            return std::nullopt;
        }
    }
    if (json->contains(u"designatedRequirement")) {
        if (!json->value(u"designatedRequirement").isString()) {
            return std::nullopt;
        }
        payload.designatedRequirement = json->value(u"designatedRequirement").toString();
    }
    return payload;
}

QByteArray recordBytes(const Record &record)
{
    QJsonObject object{{QStringLiteral("payload"), QString::fromLatin1(record.payloadBytes.toBase64())}};
    if (!record.payload.adhoc) {
        object.insert(QStringLiteral("anchor"), record.anchor);
        object.insert(QStringLiteral("signature"), QString::fromLatin1(record.signature.toBase64()));
    }
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

std::optional<Record> readRecord(const QByteArray &bytes)
{
    const auto json = object(bytes);
    if (!json || !keysWithin(*json, {QStringLiteral("payload")}, {QStringLiteral("anchor"), QStringLiteral("signature")})) {
        return std::nullopt;
    }
    const auto encodedPayload = strictBase64(json->value(u"payload"));
    if (!encodedPayload) {
        return std::nullopt;
    }
    const auto payload = readPayload(*encodedPayload);
    if (!payload) {
        return std::nullopt;
    }
    Record record{*encodedPayload, *payload, {}, {}};
    const bool anchored = json->contains(u"anchor") || json->contains(u"signature");
    if (payload->adhoc) {
        return anchored ? std::nullopt : std::optional<Record>(record);
    }
    const auto signature = strictBase64(json->value(u"signature"));
    if (!json->value(u"anchor").isString() || json->value(u"anchor").toString().isEmpty() || !signature
        || signature->size() != 64) {
        return std::nullopt;
    }
    record.anchor = json->value(u"anchor").toString();
    record.signature = *signature;
    return record;
}

} // namespace qv::platform::signature_record

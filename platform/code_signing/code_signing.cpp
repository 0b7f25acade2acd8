#include "platform/code_signing/code_signing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace qv::platform {

namespace {

[[noreturn]] void refuseTrustRoot(const char *why)
{
    throw CodeSigningTrustRootError(std::string("Code-signing trust root is invalid: ") + why);
}

} // namespace

CodeSigningTrustRoot::CodeSigningTrustRoot(QMap<QString, QByteArray> anchors) : _anchors(std::move(anchors)) {}

CodeSigningTrustRoot CodeSigningTrustRoot::fromDocument(QByteArrayView document)
{
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(document.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !json.isObject()) {
        refuseTrustRoot("not a JSON object");
    }
    const QJsonObject root = json.object();
    if (root.keys() != QStringList{QStringLiteral("anchors")} || !root.value(u"anchors").isArray()) {
        refuseTrustRoot("it must hold exactly a list \"anchors\"");
    }
    QMap<QString, QByteArray> anchors;
    for (const QJsonValue &entry : root.value(u"anchors").toArray()) {
        const QJsonObject anchor = entry.toObject();
        if (!entry.isObject() || anchor.keys() != QStringList{QStringLiteral("id"), QStringLiteral("publicKeyBase64")}
            || !anchor.value(u"id").isString() || !anchor.value(u"publicKeyBase64").isString()) {
            refuseTrustRoot("an anchor must hold exactly the strings \"id\" and \"publicKeyBase64\"");
        }
        const QString id = anchor.value(u"id").toString();
        const QByteArray encoded = anchor.value(u"publicKeyBase64").toString().toLatin1();
        const auto key = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (id.isEmpty() || anchors.contains(id)) {
            refuseTrustRoot("anchor names must be unique and not empty");
        }
        if (!key || key.decoded.size() != 32 || key.decoded.toBase64() != encoded) {
            refuseTrustRoot("an anchor key must be strict base64 of 32 bytes");
        }
        anchors.insert(id, *key);
    }
    return CodeSigningTrustRoot(std::move(anchors));
}

std::optional<QByteArray> CodeSigningTrustRoot::anchorKey(const QString &id) const
{
    const auto found = _anchors.constFind(id);
    if (found == _anchors.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

CodeSigningStatus CodeSigning::checkRunningCode(std::int32_t processIdentifier, const CodeRequirement *requirement) const
{
    const CodeSigningResult<QString> guest = guestCodePath(processIdentifier);
    if (!guest.ok()) {
        return guest.status == CodeSigningStatus::success ? CodeSigningStatus::processUnavailable : guest.status;
    }
    return checkStaticCode(*guest.value, requirement);
}

} // namespace qv::platform

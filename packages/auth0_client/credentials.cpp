#include "packages/auth0_client/credentials.h"

#include "runtime/core/json.h"

#include <QTimeZone>

namespace qv::auth0 {

namespace {

std::optional<QString> optionalText(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

void putOptional(Json &object, const char *key, const std::optional<QString> &value)
{
    if (value) {
        object[key] = value->toStdString();
    }
}

UserProfile profileOf(const Json &object)
{
    UserProfile profile;
    profile.sub = optionalText(object, "sub").value_or(QString());
    profile.email = optionalText(object, "email");
    profile.name = optionalText(object, "name");
    profile.nickname = optionalText(object, "nickname");
    profile.phoneNumber = optionalText(object, "phone_number");
    return profile;
}

} // namespace

QByteArray Credentials::toJson() const
{
    Json profileJson = Json::object();
    profileJson["sub"] = profile.sub.toStdString();
    putOptional(profileJson, "email", profile.email);
    putOptional(profileJson, "name", profile.name);
    putOptional(profileJson, "nickname", profile.nickname);
    putOptional(profileJson, "phone_number", profile.phoneNumber);
    Json scopeList = Json::array();
    for (const QString &scope : scopes) {
        scopeList.push_back(scope.toStdString());
    }
    Json document = Json::object();
    document["id_token"] = idToken.toStdString();
    document["access_token"] = accessToken.toStdString();
    putOptional(document, "refresh_token", refreshToken);
    document["expires_at"] = expiresAt.toUTC().toSecsSinceEpoch();
    document["scopes"] = scopeList;
    document["profile"] = profileJson;
    document["token_type"] = tokenType.toStdString();
    return QByteArray::fromStdString(document.dump());
}

std::optional<Credentials> Credentials::fromJson(const QByteArray &document)
{
    const Json json = Json::parse(document.toStdString(), nullptr, false);
    if (!json.is_object() || !json.contains("access_token") || !json["access_token"].is_string()
        || !json.contains("expires_at") || !json["expires_at"].is_number_integer() || !json.contains("profile")
        || !json["profile"].is_object()) {
        return std::nullopt;
    }
    Credentials credentials;
    credentials.idToken = optionalText(json, "id_token").value_or(QString());
    credentials.accessToken = QString::fromStdString(json["access_token"].get<std::string>());
    credentials.refreshToken = optionalText(json, "refresh_token");
    credentials.expiresAt = QDateTime::fromSecsSinceEpoch(json["expires_at"].get<qint64>(), QTimeZone::utc());
    if (json.contains("scopes") && json["scopes"].is_array()) {
        for (const Json &scope : json["scopes"]) {
            if (scope.is_string()) {
                credentials.scopes.append(QString::fromStdString(scope.get<std::string>()));
            }
        }
    }
    credentials.profile = profileOf(json["profile"]);
    credentials.tokenType = optionalText(json, "token_type").value_or(QStringLiteral("Bearer"));
    if (credentials.profile.sub.isEmpty()) {
        return std::nullopt;
    }
    return credentials;
}

std::optional<IdTokenClaims> decodeIdToken(const QString &idToken)
{
    const QStringList parts = idToken.split(u'.');
    if (parts.size() != 3) {
        return std::nullopt;
    }
    const QByteArray payload = QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding);
    const Json json = Json::parse(payload.toStdString(), nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    IdTokenClaims claims;
    claims.issuer = optionalText(json, "iss").value_or(QString());
    if (const auto aud = json.find("aud"); aud != json.end()) {
        if (aud->is_string()) {
            claims.audience.append(QString::fromStdString(aud->get<std::string>()));
        } else if (aud->is_array()) {
            for (const Json &entry : *aud) {
                if (entry.is_string()) {
                    claims.audience.append(QString::fromStdString(entry.get<std::string>()));
                }
            }
        }
    }
    claims.nonce = optionalText(json, "nonce");
    if (const auto exp = json.find("exp"); exp != json.end() && exp->is_number()) {
        claims.expiresAt = exp->get<qint64>();
    }
    claims.profile = profileOf(json);
    claims.subject = claims.profile.sub;
    if (claims.subject.isEmpty()) {
        return std::nullopt;
    }
    return claims;
}

} // namespace qv::auth0

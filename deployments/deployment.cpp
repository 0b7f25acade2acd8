#include "deployments/deployment.h"

#include "runtime/core/json.h"

#include <QFile>

#include <algorithm>
#include <optional>

namespace qv::deployment {

namespace {

std::optional<QByteArray> readResource(const QString &name)
{
    QFile file(QStringLiteral(":/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

// The local deployment names its stand-in back end at one address; a run that starts
// the stand-in on another port says so in the variable the deployment names, and every
// value that names the address follows. Other deployments have no such address.
struct LocalBackEnd {
    QByteArray address;
    QByteArray replacement;
};

std::optional<LocalBackEnd> localBackEnd()
{
    const std::optional<QByteArray> text = readResource(QString::fromLatin1(kLocalBackEndName));
    if (!text) {
        return std::nullopt;
    }
    const Json document = Json::parse(text->cbegin(), text->cend(), nullptr, false);
    if (!document.is_object() || !document.contains("host") || !document["host"].is_string()
        || !document.contains("port") || !document["port"].is_number_integer() || !document.contains("portVariable")
        || !document["portVariable"].is_string()) {
        throw DeploymentError(std::string("The deployment's ") + kLocalBackEndName
                              + " needs \"host\", \"port\" and \"portVariable\".");
    }
    const std::string host = document["host"].get<std::string>();
    const std::string variable = document["portVariable"].get<std::string>();
    const QByteArray address = QByteArray::fromStdString(host + ":" + std::to_string(document["port"].get<long long>()));
    const QByteArray port = qgetenv(variable.c_str());
    if (port.isEmpty()) {
        return LocalBackEnd{address, address};
    }
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || port.size() > 5 || port.toInt() < 1 || port.toInt() > 65535) {
        throw DeploymentError(variable + " must be a port number from 1 to 65535, not \"" + port.left(16).toStdString()
                              + "\".");
    }
    return LocalBackEnd{address, QByteArray::fromStdString(host) + ':' + QByteArray::number(port.toInt())};
}

} // namespace

QByteArray readDeploymentFile(const QString &name)
{
    std::optional<QByteArray> content = readResource(name);
    if (!content) {
        throw DeploymentError("The deployment value " + name.toStdString() + " is not part of this build.");
    }
    if (const std::optional<LocalBackEnd> local = localBackEnd(); local && local->replacement != local->address) {
        content->replace(local->address, local->replacement);
    }
    return *content;
}

void checkRunEnvironment()
{
    localBackEnd();
}

QString environmentAssetText()
{
    return QString::fromUtf8(readDeploymentFile(QString::fromLatin1(kEnvironmentAssetName)));
}

QString cloudConfigurationDocument()
{
    return QString::fromUtf8(readDeploymentFile(QStringLiteral("cloud_configuration.json")));
}

QString crashReportingDsn()
{
    const QByteArray text = readDeploymentFile(QStringLiteral("crash_reporting.json"));
    const Json document = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    if (!document.is_object() || !document.contains("dsn") || !document["dsn"].is_string()) {
        throw DeploymentError("The deployment's crash_reporting.json has no \"dsn\" text.");
    }
    return fromStd(document["dsn"].get<std::string>());
}

QString websiteAddress()
{
    const QByteArray text = readDeploymentFile(QStringLiteral("website.json"));
    const Json document = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    if (!document.is_object() || !document.contains("address") || !document["address"].is_string()) {
        throw DeploymentError("The deployment's website.json has no \"address\" text.");
    }
    return fromStd(document["address"].get<std::string>());
}

QString identityPoolEndpoint()
{
    const QByteArray text = readDeploymentFile(QStringLiteral("identity_pool.json"));
    const Json document = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    if (!document.is_object()) {
        throw DeploymentError("The deployment's identity_pool.json is not a JSON object.");
    }
    const auto endpoint = document.find("endpoint");
    if (endpoint == document.end() || !endpoint->is_string()) {
        return {};
    }
    return fromStd(endpoint->get<std::string>());
}

QByteArray analyticsSettingsDocument()
{
    return readDeploymentFile(QStringLiteral("analytics.json"));
}

QByteArray updateProfileDocument()
{
    return readDeploymentFile(QStringLiteral("update_profile.json"));
}

bool updateTrustGatesWaivedOutsideBundle()
{
    const QByteArray text = readDeploymentFile(QStringLiteral("update_trust.json"));
    const Json document = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    const char *key = "waiveTrustGatesOutsideAppBundle";
    if (!document.is_object() || !document.contains(key) || !document[key].is_boolean()) {
        throw DeploymentError("The deployment's update_trust.json has no \"waiveTrustGatesOutsideAppBundle\" flag.");
    }
    return document[key].get<bool>();
}

QByteArray codeSigningTrustRootDocument()
{
    return readDeploymentFile(QStringLiteral("code_signing_trust.json"));
}

} // namespace qv::deployment

#include "deployments/deployment.h"

#include "runtime/core/json.h"

#include <QFile>

namespace qv::deployment {

QString environmentAssetPath()
{
    return QStringLiteral(":/%1").arg(QLatin1StringView(kEnvironmentAssetName));
}

QByteArray readDeploymentFile(const QString &name)
{
    QFile file(QStringLiteral(":/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        throw DeploymentError("The deployment value " + name.toStdString() + " is not part of this build.");
    }
    return file.readAll();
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

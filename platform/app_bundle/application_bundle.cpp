#include "platform/app_bundle/application_bundle.h"

#include "platform/restart/restart_steps.h"

#include <QDir>
#include <QFile>

namespace qv::platform {

namespace {

QString standardized(const QString &path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

} // namespace

ApplicationBundle::ApplicationBundle(const QString &path) : _path(standardized(path)) {}

QString ApplicationBundle::contentsPath() const { return _path + QStringLiteral("/Contents"); }

QString ApplicationBundle::infoPlistPath() const { return contentsPath() + QStringLiteral("/Info.plist"); }

QString ApplicationBundle::executablesPath() const { return contentsPath() + QStringLiteral("/MacOS"); }

QString ApplicationBundle::executablePath(const QString &name) const { return executablesPath() + u'/' + name; }

QString ApplicationBundle::helpersPath() const { return contentsPath() + QStringLiteral("/Helpers"); }

QString ApplicationBundle::helperPath(const QString &name) const { return helpersPath() + u'/' + name; }

QString ApplicationBundle::launchDaemonsPath() const { return contentsPath() + QStringLiteral("/Library/LaunchDaemons"); }

std::optional<ApplicationBundle> ApplicationBundle::enclosing(const QString &executablePath)
{
    const auto bundle = enclosingApplicationBundlePath(QFile::encodeName(standardized(executablePath)).toStdString());
    if (!bundle) {
        return std::nullopt;
    }
    return ApplicationBundle(QFile::decodeName(QByteArray::fromStdString(*bundle)));
}

} // namespace qv::platform

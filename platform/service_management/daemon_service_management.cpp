#include "platform/service_management/daemon_service_management.h"

#include <QDir>
#include <QFile>
#include <QVariantMap>
#include <QXmlStreamReader>

namespace qv::platform {

namespace {

// The text entries of a launchd definition's top-level dictionary.
QVariantMap readDefinitionStrings(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QXmlStreamReader xml(&file);
    QVariantMap strings;
    int dictDepth = 0;
    QString key;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            if (name == u"dict") {
                ++dictDepth;
            } else if (dictDepth == 1 && name == u"key") {
                key = xml.readElementText();
                continue;
            } else if (dictDepth == 1 && name == u"string" && !key.isEmpty()) {
                strings.insert(key, xml.readElementText());
                key.clear();
                continue;
            } else if (dictDepth == 1) {
                key.clear();
            }
        } else if (xml.isEndElement() && xml.name() == u"dict") {
            --dictDepth;
        }
    }
    return xml.hasError() ? QVariantMap{} : strings;
}

} // namespace

DaemonServiceError::DaemonServiceError(int code, const QString &reason)
    : Error("The daemon service request failed with code " + std::to_string(code)
            + (reason.isEmpty() ? std::string() : ": " + reason.toStdString())),
      _code(code)
{
}

bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(0));
}

std::optional<DaemonDefinition> readDaemonDefinition(const QString &bundlePath, const QString &plistName)
{
    if (!isPlainFileName(plistName)) {
        return std::nullopt;
    }
    const QString bundle = QDir::cleanPath(bundlePath);
    const QVariantMap definition = readDefinitionStrings(bundle + QStringLiteral("/Contents/Library/LaunchDaemons/") + plistName);
    const QString label = definition.value(QStringLiteral("Label")).toString();
    const QString bundleProgram = definition.value(QStringLiteral("BundleProgram")).toString();
    if (label.isEmpty() || bundleProgram.isEmpty() || bundleProgram.startsWith(u'/') || bundleProgram.contains(u"..")) {
        return std::nullopt;
    }
    return DaemonDefinition{label, bundle + u'/' + bundleProgram};
}

} // namespace qv::platform

#include "mac_bundle_info.h"

#include "packages/updrover/macos/UpdroverKit/property_list.h"
#include "platform/app_bundle/application_bundle.h"

#include <QFile>
#include <QFileInfo>

namespace qv::updroverkit {

namespace {

// Information property lists are small; anything larger is not one.
constexpr qint64 maximumInfoPlistBytes = qint64(4) << 20;

} // namespace

std::optional<QVariantMap> macBundleInfoDictionary(const QString &bundlePath)
{
    if (!QFileInfo(bundlePath).isDir()) {
        return std::nullopt;
    }
    QFile file(platform::ApplicationBundle(bundlePath).infoPlistPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.read(maximumInfoPlistBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > maximumInfoPlistBytes) {
        return std::nullopt;
    }
    try {
        const QVariant root = readXmlPropertyList(bytes);
        if (root.typeId() != QMetaType::QVariantMap) {
            return std::nullopt;
        }
        return root.toMap();
    } catch (const XmlReadError &) {
        return std::nullopt;
    }
}

std::optional<QString> macInfoString(const QVariantMap &info, const QString &key)
{
    const auto found = info.constFind(key);
    if (found == info.constEnd() || found->typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return found->toString();
}

} // namespace qv::updroverkit

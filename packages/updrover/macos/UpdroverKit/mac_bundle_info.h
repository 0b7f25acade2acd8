#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace qv::updroverkit {

// The information dictionary of the application bundle at `bundlePath`: its
// "Contents/Info.plist" read as a property list (values as readXmlPropertyList gives
// them). None when the bundle is not a directory, the file cannot be read, is not a
// property list or holds no dictionary.
std::optional<QVariantMap> macBundleInfoDictionary(const QString &bundlePath);

// A text entry of an information dictionary; none when absent or not text.
std::optional<QString> macInfoString(const QVariantMap &info, const QString &key);

} // namespace qv::updroverkit

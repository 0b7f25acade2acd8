#pragma once

#include "runtime/core/error.h"

#include <QByteArrayView>
#include <QString>
#include <QVariant>

#include <optional>

namespace qv::updroverkit {

// XML that could not be read: not well-formed, not a property list, or an element the
// reader does not know.
class XmlReadError : public Error {
public:
    using Error::Error;
};

// Reads an XML property list (what "plutil", "hdiutil -plist" and bundles' Info.plist
// hold) into a QVariant: dict as QVariantMap, array as QVariantList, string, integer
// (qint64), real (double), true/false (bool), data (QByteArray) and date (its text).
// No external entity is ever fetched. XmlReadError for anything else.
QVariant readXmlPropertyList(QByteArrayView document);

// The "identifier" attribute of the document's root element (an installer package's
// PackageInfo), none when the root has no such attribute. The whole document must be
// well-formed: XmlReadError otherwise.
std::optional<QString> xmlRootAttribute(QByteArrayView document, QStringView attribute);

// A bundle's identifier: "CFBundleIdentifier" of {bundle}/Contents/Info.plist when that
// file is a readable property list holding it as a string; none otherwise.
std::optional<QString> bundleIdentifier(const QString &bundlePath);

} // namespace qv::updroverkit

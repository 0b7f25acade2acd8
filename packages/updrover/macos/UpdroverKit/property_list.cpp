#include "property_list.h"

#include <QDateTime>
#include <QFile>
#include <QVariantList>
#include <QVariantMap>
#include <QXmlStreamReader>

namespace qv::updroverkit {

namespace {

[[noreturn]] void refuse(const QXmlStreamReader &reader, const QString &what)
{
    throw XmlReadError(QStringLiteral("Property list is invalid at line %1: %2")
                           .arg(reader.lineNumber())
                           .arg(reader.hasError() ? reader.errorString() : what)
                           .toStdString());
}

// Moves to the next start or end element, skipping white space, comments and
// processing instructions; text between elements is refused.
QXmlStreamReader::TokenType nextElementToken(QXmlStreamReader &reader)
{
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        switch (token) {
        case QXmlStreamReader::StartElement:
        case QXmlStreamReader::EndElement:
            return token;
        case QXmlStreamReader::Characters:
            if (!reader.isWhitespace()) {
                refuse(reader, QStringLiteral("unexpected text"));
            }
            break;
        case QXmlStreamReader::EntityReference:
            refuse(reader, QStringLiteral("unresolved entity"));
        case QXmlStreamReader::Invalid:
            refuse(reader, reader.errorString());
        default:
            break;
        }
    }
    refuse(reader, QStringLiteral("unexpected end"));
}

QVariant readValue(QXmlStreamReader &reader);

QString readText(QXmlStreamReader &reader)
{
    const QString text = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
    if (reader.hasError()) {
        refuse(reader, reader.errorString());
    }
    return text;
}

QVariant readDict(QXmlStreamReader &reader)
{
    QVariantMap map;
    while (nextElementToken(reader) == QXmlStreamReader::StartElement) {
        if (reader.name() != u"key") {
            refuse(reader, QStringLiteral("dict holds a value without a key"));
        }
        const QString key = readText(reader);
        if (nextElementToken(reader) != QXmlStreamReader::StartElement) {
            refuse(reader, QStringLiteral("key without a value"));
        }
        map.insert(key, readValue(reader));
    }
    return map;
}

QVariant readArray(QXmlStreamReader &reader)
{
    QVariantList list;
    while (nextElementToken(reader) == QXmlStreamReader::StartElement) {
        list.append(readValue(reader));
    }
    return list;
}

// At the start element of a value; leaves the reader at its end element.
QVariant readValue(QXmlStreamReader &reader)
{
    const QStringView name = reader.name();
    if (name == u"dict") {
        return readDict(reader);
    }
    if (name == u"array") {
        return readArray(reader);
    }
    if (name == u"string") {
        return readText(reader);
    }
    if (name == u"date") {
        return readText(reader).trimmed();
    }
    if (name == u"integer") {
        bool ok = false;
        const qint64 value = readText(reader).trimmed().toLongLong(&ok, 10);
        if (!ok) {
            refuse(reader, QStringLiteral("integer is not a number"));
        }
        return value;
    }
    if (name == u"real") {
        bool ok = false;
        const double value = readText(reader).trimmed().toDouble(&ok);
        if (!ok) {
            refuse(reader, QStringLiteral("real is not a number"));
        }
        return value;
    }
    if (name == u"true" || name == u"false") {
        const bool value = name == u"true";
        if (nextElementToken(reader) != QXmlStreamReader::EndElement) {
            refuse(reader, QStringLiteral("boolean with content"));
        }
        return value;
    }
    if (name == u"data") {
        QByteArray encoded = readText(reader).toLatin1();
        encoded.replace(' ', "").replace('\n', "").replace('\t', "").replace('\r', "");
        const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            refuse(reader, QStringLiteral("data is not base64"));
        }
        return *decoded;
    }
    refuse(reader, QStringLiteral("unknown element %1").arg(name));
}

void requireEnd(QXmlStreamReader &reader)
{
    while (!reader.atEnd()) {
        reader.readNext();
    }
    if (reader.hasError()) {
        refuse(reader, reader.errorString());
    }
}

} // namespace

QVariant readXmlPropertyList(QByteArrayView document)
{
    QXmlStreamReader reader(document.toByteArray());
    if (nextElementToken(reader) != QXmlStreamReader::StartElement || reader.name() != u"plist") {
        refuse(reader, QStringLiteral("no plist element"));
    }
    if (nextElementToken(reader) != QXmlStreamReader::StartElement) {
        refuse(reader, QStringLiteral("empty plist"));
    }
    QVariant value = readValue(reader);
    if (nextElementToken(reader) != QXmlStreamReader::EndElement) {
        refuse(reader, QStringLiteral("plist holds more than one value"));
    }
    requireEnd(reader);
    return value;
}

std::optional<QString> xmlRootAttribute(QByteArrayView document, QStringView attribute)
{
    QXmlStreamReader reader(document.toByteArray());
    std::optional<QString> value;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            const QXmlStreamAttributes attributes = reader.attributes();
            if (attributes.hasAttribute(attribute.toString())) {
                value = attributes.value(attribute.toString()).toString();
            }
            break;
        }
    }
    requireEnd(reader);
    return value;
}

std::optional<QString> bundleIdentifier(const QString &bundlePath)
{
    QFile file(bundlePath + QStringLiteral("/Contents/Info.plist"));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    try {
        const QVariant root = readXmlPropertyList(file.readAll());
        const QVariant identifier = root.toMap().value(QStringLiteral("CFBundleIdentifier"));
        if (root.typeId() != QMetaType::QVariantMap || identifier.typeId() != QMetaType::QString) {
            return std::nullopt;
        }
        return identifier.toString();
    } catch (const XmlReadError &) {
        return std::nullopt;
    }
}

} // namespace qv::updroverkit

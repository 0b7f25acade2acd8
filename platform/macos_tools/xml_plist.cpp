#include "platform/macos_tools/xml_plist.h"

#include <QFile>
#include <QXmlStreamReader>

namespace qv::platform {

std::optional<QString> xmlPlistString(const QString &path, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QXmlStreamReader xml(&file);
    int depth = 0;
    bool keyMatched = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            // plist > dict > key/value: the top-level dictionary's members sit at depth 3.
            if (depth == 3 && xml.name() == u"key") {
                keyMatched = xml.readElementText() == key;
                --depth;
            } else if (depth == 3 && keyMatched) {
                if (xml.name() == u"string") {
                    return xml.readElementText();
                }
                return std::nullopt;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return std::nullopt;
}

} // namespace qv::platform

#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QByteArrayView>
#include <QString>
#include <QUrl>

#include <memory>
#include <string_view>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

// Reading steps the kit's release documents share beyond the field readers.
namespace qv::updroverkit::detail {

// RuntimeError outcome invalidDescriptor with `message`.
[[noreturn]] void refuseDescriptor(const QString &message);

// The document's root object. The text must be JSON whose root is an object or a list
// (the reader's own JsonDocumentError otherwise); a list is "Expected JSON object.".
Json readReleaseDocument(QByteArrayView jsonData);

// The member when present; "Expected JSON object." when it is present and not an object
// (null included).
const Json *optionalObject(const Json &map, std::string_view key);

// The member, which must be an object.
const Json &requiredObject(const Json &map, std::string_view key);

// An absolute URL together with its text as received, which is what the kit signs.
struct ReceivedUrl {
    QUrl url;
    QString text;

    friend bool operator==(const ReceivedUrl &, const ReceivedUrl &) = default;
};

// runtimeAbsoluteURL, keeping the text.
ReceivedUrl receivedAbsoluteUrl(const Json &map, std::string_view key);

// A model string as a JSON string for the signed and manifest forms.
Json jsonText(const QString &text);

// The release values keep their JSON forms behind a shared, immutable pointer, so their
// headers need no JSON library and copies share one tree.
using SharedJson = std::shared_ptr<const Json>;
SharedJson sharedJson(Json json);
bool sameJson(const SharedJson &a, const SharedJson &b);

} // namespace qv::updroverkit::detail

#include "release_reading.h"

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/runtime_json_readers.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/json_document.h"
#include "runtime/core/json.h"

namespace qv::updroverkit::detail {

void refuseDescriptor(const QString &message)
{
    throw RuntimeError::outcome(RuntimeOutcome::invalidDescriptor, message);
}

Json readReleaseDocument(QByteArrayView jsonData)
{
    Json root = updrover::shared::readJsonDocument(jsonData);
    if (!root.is_object() && !root.is_array()) {
        throw updrover::shared::JsonDocumentError(updrover::shared::JsonDocumentError::Reason::malformed,
                                                  QStringLiteral("JSON text must be an object or a list at the top level."));
    }
    if (!root.is_object()) {
        refuseDescriptor(QStringLiteral("Expected JSON object."));
    }
    return root;
}

const Json *optionalObject(const Json &map, std::string_view key)
{
    const Json *member = runtimeMember(map, key);
    if (member && !member->is_object()) {
        refuseDescriptor(QStringLiteral("Expected JSON object."));
    }
    return member;
}

const Json &requiredObject(const Json &map, std::string_view key)
{
    const Json *member = optionalObject(map, key);
    if (!member) {
        refuseDescriptor(QStringLiteral("Expected JSON object."));
    }
    return *member;
}

ReceivedUrl receivedAbsoluteUrl(const Json &map, std::string_view key)
{
    QUrl url = runtimeAbsoluteURL(map, key);
    return {std::move(url), runtimeString(map, key)};
}

Json jsonText(const QString &text)
{
    return updrover::shared::jsonStringFromUtf16(text);
}

SharedJson sharedJson(Json json)
{
    return std::make_shared<const Json>(std::move(json));
}

bool sameJson(const SharedJson &a, const SharedJson &b)
{
    return a == b || (a && b && *a == *b);
}

} // namespace qv::updroverkit::detail

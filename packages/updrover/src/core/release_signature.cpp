#include "release_signature.h"

#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/core/json.h"

namespace qv::updrover {

namespace {

QString optionalString(const Json &json, const char *key)
{
    const auto member = json.find(key);
    if (member == json.end() || member->is_null()) {
        return {};
    }
    if (!member->is_string()) {
        throw UpdateFormatError(QStringLiteral("Release signature \"%1\" must be a string.").arg(QLatin1StringView(key)));
    }
    return QString::fromStdString(member->get_ref<const std::string &>());
}

} // namespace

ReleaseSignature ReleaseSignature::fromJson(const Json &json)
{
    if (!json.is_object()) {
        throw UpdateFormatError(QStringLiteral("Release signature must be a JSON object."));
    }
    return {optionalString(json, "algorithm"), optionalString(json, "publicKeyId"), optionalString(json, "value")};
}

Json ReleaseSignature::toJson() const
{
    return Json{{"algorithm", shared::jsonStringFromUtf16(algorithm)},
                {"publicKeyId", shared::jsonStringFromUtf16(publicKeyId)},
                {"value", shared::jsonStringFromUtf16(value)}};
}

ReleaseSignature ReleaseSignature::copyWith() const
{
    return {algorithm, publicKeyId, QString()};
}

} // namespace qv::updrover

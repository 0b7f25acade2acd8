#include "json_document.h"

#include "runtime/core/json.h"

namespace qv::updrover::shared {

namespace {

struct TooDeep {};

} // namespace

JsonDocumentError::JsonDocumentError(Reason reason, QString detail)
    : Error(detail.toStdString()), _reason(reason), _detail(std::move(detail))
{
}

Json readJsonDocument(QByteArrayView text, const JsonReadLimits &limits)
{
    if (text.size() > limits.maximumBytes) {
        throw JsonDocumentError(JsonDocumentError::Reason::tooLarge,
                                QStringLiteral("JSON document exceeds %1 bytes.").arg(limits.maximumBytes));
    }
    const auto depthGuard = [&limits](int depth, Json::parse_event_t event, Json &) {
        // `depth` counts the containers around the one that starts here.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
            && depth >= limits.maximumDepth) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), depthGuard);
    } catch (const TooDeep &) {
        throw JsonDocumentError(JsonDocumentError::Reason::tooDeep,
                                QStringLiteral("JSON document nests deeper than %1 levels.").arg(limits.maximumDepth));
    } catch (const Json::exception &error) {
        throw JsonDocumentError(JsonDocumentError::Reason::malformed,
                                QStringLiteral("Malformed JSON document: %1").arg(QString::fromUtf8(error.what())));
    }
}

} // namespace qv::updrover::shared

#include "packages/common/services_api/transcript_correction_api_service.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/common/features/appversion/app_environment.h"
#include "packages/common/services_api/federated_rest_caller.h"
#include "packages/common/utils/json_syntax_error.h"
#include "packages/common/utils/time_limit.h"
#include "runtime/core/json.h"

namespace qv {

TranscriptCorrectionException::TranscriptCorrectionException(const std::string &message, QString category,
                                                             std::optional<int> statusCode, std::exception_ptr cause)
    : Error(message), _category(std::move(category)), _statusCode(statusCode), _cause(std::move(cause))
{
}

TranscriptCorrectionException TranscriptCorrectionException::http(int statusCode)
{
    return {"Transcript correction failed with status " + std::to_string(statusCode) + ".", QStringLiteral("http"),
            statusCode, nullptr};
}

TranscriptCorrectionException TranscriptCorrectionException::invalidResponse()
{
    return {"Transcript correction answered without a usable corrected text.", QStringLiteral("invalid_response"),
            std::nullopt, nullptr};
}

TranscriptCorrectionException TranscriptCorrectionException::timeout(std::exception_ptr cause)
{
    return {"Transcript correction did not answer in time.", QStringLiteral("timeout"), std::nullopt,
            std::move(cause)};
}

TranscriptCorrectionException TranscriptCorrectionException::api(std::exception_ptr cause)
{
    return {"Transcript correction request failed.", QStringLiteral("api"), std::nullopt, std::move(cause)};
}

TranscriptCorrectionException TranscriptCorrectionException::unexpected(std::exception_ptr cause)
{
    return {"Transcript correction failed unexpectedly.", QStringLiteral("unexpected"), std::nullopt,
            std::move(cause)};
}

TranscriptCorrectionApiService::TranscriptCorrectionApiService(std::shared_ptr<FederatedRestCaller> api,
                                                               AppEnvironmentResolver &environment,
                                                               std::shared_ptr<Clock> clock)
    : _api(std::move(api)), _environment(environment), _clock(std::move(clock))
{
}

QCoro::Task<QString> TranscriptCorrectionApiService::correct(TranscriptCorrectionRequest request) const
{
    // The service may be gone when the request answers: the frame keeps what it needs.
    const std::shared_ptr<FederatedRestCaller> api = _api;
    AppEnvironmentResolver *environment = &_environment;
    const std::shared_ptr<Clock> clock = _clock;
    try {
        const AppEnvironment client = co_await environment->resolve();
        RestHeaderList headers{{"Content-Type", kContentType}};
        headers += client.clientHeaders();
        QByteArray body = QByteArray::fromStdString(request.toJson().dump());
        QString path = QString::fromLatin1(kPath);

        const RestCallResponse response = co_await withTimeLimit(
            api->post(std::move(path), std::move(body), std::move(headers)), *clock, kTimeLimit);
        if (response.statusCode != 200) {
            throw TranscriptCorrectionException::http(response.statusCode);
        }

        Json answer;
        try {
            answer = Json::parse(response.body.toStdString());
        } catch (const Json::parse_error &failure) {
            throw TranscriptCorrectionFormatError("The correction answer is not JSON: " +
                                                  jsonSyntaxErrorText(failure).toStdString());
        }
        if (answer.is_object()) {
            const auto corrected = answer.find("corrected_text");
            if (corrected != answer.end() && corrected->is_string()) {
                QString text = fromStd(corrected->get<std::string>());
                // An edit may legitimately remove the whole selection; new dictation may not vanish.
                if (request.mode() == TranscriptCorrectionMode::edit || !text.isEmpty()) {
                    co_return text;
                }
            }
        }
        throw TranscriptCorrectionException::invalidResponse();
    } catch (const TranscriptCorrectionException &) {
        throw;
    } catch (const TimeLimitExceeded &) {
        throw TranscriptCorrectionException::timeout(std::current_exception());
    } catch (const cloud::ApiException &) {
        throw TranscriptCorrectionException::api(std::current_exception());
    } catch (...) {
        throw TranscriptCorrectionException::unexpected(std::current_exception());
    }
}

} // namespace qv

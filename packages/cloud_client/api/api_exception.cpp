#include "packages/cloud_client/api/api_exception.h"

namespace qv::cloud {

ApiException::ApiException(QString message, std::optional<QString> recoverySuggestion,
                           std::optional<QString> underlyingException)
    : CloudClientError(message.toStdString())
    , _message(std::move(message))
    , _recoverySuggestion(std::move(recoverySuggestion))
    , _underlyingException(std::move(underlyingException))
{
}

HttpStatusException::HttpStatusException(int statusCode, QString message)
    : ApiException(std::move(message)), _statusCode(statusCode)
{
}

} // namespace qv::cloud

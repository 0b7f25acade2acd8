#include "packages/auth0_client/auth0_errors.h"

namespace qv::auth0 {

Auth0Error::Auth0Error(QString code, const QString &message, bool retryable)
    : Error(message.toStdString()), _code(std::move(code)), _retryable(retryable)
{
}

} // namespace qv::auth0

#include "packages/cloud_client/auth/session_renewal.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/auth/identity_pool_session.h"

namespace qv::cloud {

bool isCredentialsRefusal(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HttpStatusException &e) {
        return isRefusalStatus(e.statusCode());
    } catch (const IdentityPoolServiceError &e) {
        return e.type() == u"NotAuthorizedException";
    } catch (...) {
        return false;
    }
}

QCoro::Task<void> renewForLaterCalls(std::shared_ptr<SessionRenewal> renewal)
{
    try {
        QCoro::Task<void> renewing = renewal->renewRefusedCredentials();
        co_await std::move(renewing);
    } catch (...) {
    }
}

} // namespace qv::cloud

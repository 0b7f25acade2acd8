#include "packages/common/services/auth0/identity_pool_rest_caller.h"

#include "packages/cloud_client/api/signed_rest_client.h"
#include "packages/cloud_client/auth/session_renewal.h"
#include "packages/common/services/auth0/auth0_repository.h"

namespace qv {

IdentityPoolRestCaller::IdentityPoolRestCaller(std::function<std::shared_ptr<Auth0Repository>()> repository,
                                               std::shared_ptr<cloud::SignedRestClient> rest)
    : _repository(std::move(repository)), _rest(std::move(rest))
{
}

QCoro::Task<RestCallResponse> IdentityPoolRestCaller::post(QString path, QByteArray body, RestHeaderList headers)
{
    const std::shared_ptr<Auth0Repository> repository = _repository();
    const std::shared_ptr<cloud::SignedRestClient> rest = _rest;
    std::function<QCoro::Task<RestCallResponse>()> call = [rest, path, body, headers]() -> QCoro::Task<RestCallResponse> {
        const cloud::RestResponse response = co_await rest->post(path, body, headers);
        RestCallResponse result{response.statusCode, response.body};
        co_return result;
    };
    // A refusal of the identity-pool credentials (or of the token they were made from)
    // renews the session once and federates again.
    std::function<QCoro::Task<RestCallResponse>()> federated = [repository, call] {
        return makeCallWithIdentityPoolFederation<RestCallResponse>(repository, call);
    };
    std::function<bool(const RestCallResponse &)> refused = [](const RestCallResponse &answer) {
        return cloud::isRefusalStatus(answer.statusCode);
    };
    QCoro::Task<RestCallResponse> calling =
        cloud::callRenewingRefusedCredentials<RestCallResponse>(repository, std::move(federated), std::move(refused));
    RestCallResponse response = co_await std::move(calling);
    co_return response;
}

} // namespace qv

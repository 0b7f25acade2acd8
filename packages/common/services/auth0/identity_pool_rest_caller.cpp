#include "packages/common/services/auth0/identity_pool_rest_caller.h"

#include "packages/cloud_client/api/signed_rest_client.h"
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
    RestCallResponse response = co_await makeCallWithIdentityPoolFederation<RestCallResponse>(repository, call);
    co_return response;
}

} // namespace qv

#pragma once

#include "packages/common/services_api/federated_rest_caller.h"

#include <functional>
#include <memory>

namespace qv {

class Auth0Repository;
namespace cloud {
class SignedRestClient;
}

// The maker's REST API as the dictation engine calls it: each POST runs behind the
// identity-pool federation and goes out signed with its credentials.
class IdentityPoolRestCaller final : public FederatedRestCaller {
public:
    IdentityPoolRestCaller(std::function<std::shared_ptr<Auth0Repository>()> repository,
                           std::shared_ptr<cloud::SignedRestClient> rest);

    QCoro::Task<RestCallResponse> post(QString path, QByteArray body, RestHeaderList headers) override;

private:
    std::function<std::shared_ptr<Auth0Repository>()> _repository;
    std::shared_ptr<cloud::SignedRestClient> _rest;
};

} // namespace qv

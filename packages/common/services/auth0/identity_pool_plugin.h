#pragma once

#include "packages/cloud_client/auth/identity_pool_session.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace qv {

namespace cloud {
class CognitoAuthPlugin;
}

// What the sign-in needs of the cloud client's identity plugin.
class IdentityPoolPlugin {
public:
    virtual ~IdentityPoolPlugin() = default;
    virtual QCoro::Task<cloud::IdentityPoolSession> fetchAuthSession() = 0;
    virtual QCoro::Task<cloud::FederationResult> federateToIdentityPool(QString token, QString providerName) = 0;
    virtual QCoro::Task<void> clearFederationToIdentityPool() = 0;
    virtual QCoro::Task<void> signOut() = 0;
};

// The configured client's Cognito plugin; InvalidStateError when it is missing.
std::shared_ptr<IdentityPoolPlugin> cognitoIdentityPoolPlugin(std::shared_ptr<cloud::CognitoAuthPlugin> plugin);

} // namespace qv

#pragma once

#include "packages/common/services_api/ephemeral_token.h"
#include "runtime/async/clock.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace qv {

class FederatedRestCaller;

// Issues the short-lived token and the address of the streaming speech service:
// POST "/realtime/token" with no body and no headers of its own. A new token is
// fetched for every speech connection.
class RealtimeTokenApiService {
public:
    static constexpr const char *kPath = "/realtime/token";
    // For federation and request together: without it one hung request would hold up
    // the connection, and with it every later dictation.
    static constexpr std::chrono::seconds kTimeLimit{15};

    // The clock is shared: a request in flight keeps it, also after the service is gone.
    RealtimeTokenApiService(std::shared_ptr<FederatedRestCaller> api, std::shared_ptr<Clock> clock);

    // The token, or:
    // - qv::cloud::ApiOperationException "Realtime token request failed with status N"
    //   for an answer other than 200;
    // - the same type "Failed to request realtime token: ..." when the request failed
    //   with one of the cloud client's API exceptions, or took longer than kTimeLimit;
    // - the same type "Failed to parse realtime token response: ..." for a body that is
    //   not JSON;
    // - EphemeralTokenFormatError, and the federation's own failures, unchanged.
    QCoro::Task<EphemeralToken> fetchEphemeralToken() const;

private:
    std::shared_ptr<FederatedRestCaller> _api;
    std::shared_ptr<Clock> _clock;
};

} // namespace qv

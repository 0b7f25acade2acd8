#pragma once

#include "packages/common/services/analytics/analytics_client.h"
#include "packages/common/services/analytics/analytics_service.h"

#include <memory>

namespace qv {

// The analytics service of the app: passes events unchanged to the analytics client.
class FirebaseSdkAnalyticsService final : public AnalyticsService {
public:
    explicit FirebaseSdkAnalyticsService(std::shared_ptr<AnalyticsClient> client) : _client(std::move(client)) {}

    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters> parameters) override
    {
        co_await _client->logEvent(std::move(name), std::move(parameters));
    }

private:
    std::shared_ptr<AnalyticsClient> _client;
};

} // namespace qv

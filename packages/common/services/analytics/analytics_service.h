#pragma once

#include "packages/common/services/analytics/analytics_value.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace qv {

// Where analytics events go.
class AnalyticsService {
public:
    virtual ~AnalyticsService() = default;
    virtual QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters> parameters) = 0;
};

} // namespace qv

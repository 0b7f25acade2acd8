#pragma once

#include "packages/common/services/analytics/analytics_service.h"
#include "runtime/async/cubit.h"

#include <QString>

#include <memory>
#include <typeinfo>

namespace qv {

// The analytics logger of one class. It cleans the parameters at once, sends the event
// in the background, and never lets a failure reach its caller: a failed send only
// writes "Analytics logEvent failed" to the developer log under the logger's name.
class AnalyticsEventLogger {
public:
    AnalyticsEventLogger(QString name, std::weak_ptr<AnalyticsService> service);

    // The logger named after the class T.
    template <typename T>
    static AnalyticsEventLogger forType(std::weak_ptr<AnalyticsService> service)
    {
        return AnalyticsEventLogger(detail::unqualifiedTypeName(typeid(T)), std::move(service));
    }

    const QString &name() const { return _name; }

    // Returns at once; nothing to wait for, nothing thrown. An event without parameters
    // is sent without a parameter map.
    void logEvent(const QString &eventName) const noexcept;
    void logEvent(const QString &eventName, const AnalyticsInput &parameters) const noexcept;

private:
    void send(const QString &eventName, std::optional<AnalyticsParameters> parameters) const noexcept;

    QString _name;
    std::weak_ptr<AnalyticsService> _service;
};

} // namespace qv

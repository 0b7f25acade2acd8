#pragma once

#include "packages/common/services/analytics/analytics_service.h"
#include "packages/common/services/auth0/identity_pool_plugin.h"
#include "runtime/core/error_reporter.h"
#include "testkit/testkit.h"

#include <QStringList>

#include <deque>

namespace qv::test {

// Events as "name" or "name key=value ...", in order.
class RecordingAnalytics final : public AnalyticsService {
public:
    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters> parameters) override
    {
        QString line = name;
        for (const auto &[key, value] : parameters.value_or(AnalyticsParameters{})) {
            line += u' ' + key + u'=';
            std::visit([&line](const auto &v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, QString>) {
                    line += v;
                } else {
                    line += QString::number(v);
                }
            }, value);
        }
        events.append(line);
        co_return;
    }
    QStringList events;
};

// The identity plugin as tests set it up; what happened to it goes to `log`.
class FakeIdentityPoolPlugin final : public IdentityPoolPlugin {
public:
    QCoro::Task<cloud::IdentityPoolSession> fetchAuthSession() override
    {
        log.append(QStringLiteral("fetch"));
        if (fetchFailure) {
            std::rethrow_exception(std::exchange(fetchFailure, nullptr));
        }
        cloud::IdentityPoolSession copy = session;
        co_return copy;
    }
    QCoro::Task<cloud::FederationResult> federateToIdentityPool(QString token, QString providerName) override
    {
        log.append(QStringLiteral("federate ") + providerName);
        tokens.append(token);
        if (!federationFailures.empty()) {
            const std::exception_ptr failure = federationFailures.front();
            federationFailures.pop_front();
            std::rethrow_exception(failure);
        }
        cloud::FederationResult result{QStringLiteral("eu-central-2:id"), {}};
        co_return result;
    }
    QCoro::Task<void> clearFederationToIdentityPool() override
    {
        log.append(QStringLiteral("clear"));
        co_return;
    }
    QCoro::Task<void> signOut() override
    {
        log.append(QStringLiteral("signOut"));
        co_return;
    }

    cloud::IdentityPoolSession session;
    std::exception_ptr fetchFailure;
    std::deque<std::exception_ptr> federationFailures;
    QStringList log;
    QStringList tokens;
};

} // namespace qv::test

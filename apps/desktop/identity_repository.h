#pragma once

#include "packages/common/features/authentication/bloc/authentication_repository.h"

#include <QUrl>

#include <functional>
#include <memory>

namespace qv {

class AppContext;
class SentryService;

// The process's identity repository for the sign-in gate, built from the instance's
// loaded environment file; fails when the file lacks the identity service's keys. The
// browser login opens its page with `openUrl` (the system's browser unless given).
// The frame services keep it too, for the GraphQL token and the signed REST calls.
std::shared_ptr<AuthenticationRepository> createIdentityRepository(AppContext &context,
                                                                  std::function<bool(const QUrl &)> openUrl = {});

// Crash reports belong to the signed-in user through the instance's crash reporting.
class SentryCrashReportUser final : public CrashReportUser {
public:
    explicit SentryCrashReportUser(std::weak_ptr<SentryService> sentry) : _sentry(std::move(sentry)) {}
    QCoro::Task<void> setUser(QString userId, std::optional<QString> email) override;
    QCoro::Task<void> clearUser() override;

private:
    std::weak_ptr<SentryService> _sentry;
};

} // namespace qv

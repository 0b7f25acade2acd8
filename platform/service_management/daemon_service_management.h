#pragma once

#include "runtime/core/error.h"

#include <QString>

#include <functional>
#include <optional>

namespace qv::platform {

// The system's registration state of a launchd daemon that an application bundle
// declares ("Contents/Library/LaunchDaemons/<plist name>").
enum class DaemonServiceStatus {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

// A registration request the system refused, with the system's error code.
class DaemonServiceError : public Error {
public:
    // The user has not allowed the daemon to run (it waits for approval in the system's
    // login-item settings).
    static constexpr int launchDeniedByUser = 11;
    static constexpr int notFound = 3;
    static constexpr int operationFailed = 1;

    explicit DaemonServiceError(int code);
    int code() const { return _code; }

private:
    int _code;
};

// The service-management facility for the daemons of one application bundle: status,
// registration and unregistration by the name of the daemon's launchd definition.
class DaemonServiceManagement {
public:
    virtual ~DaemonServiceManagement() = default;

    virtual DaemonServiceStatus status(const QString &plistName) const = 0;
    // DaemonServiceError when the system refuses.
    virtual void registerDaemon(const QString &plistName) = 0;
    // Starts the unregistration; `completion` runs once, on any thread, with the system's
    // error when it failed.
    virtual void unregisterDaemon(const QString &plistName,
                                  std::function<void(std::optional<DaemonServiceError>)> completion) = 0;
};

} // namespace qv::platform

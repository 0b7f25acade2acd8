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

    // `reason`, when given, says which step failed and why; it ends what().
    explicit DaemonServiceError(int code, const QString &reason = {});
    int code() const { return _code; }

private:
    int _code;
};

// A daemon as the bundle's launchd definition ("Contents/Library/LaunchDaemons/<plist
// name>") declares it: its "Label" and its "BundleProgram" inside the bundle, as an
// absolute path.
struct DaemonDefinition {
    QString label;
    QString program;
};

// A name that can only name a file in its folder: not empty, ".", "..", and without "/"
// or NUL.
bool isPlainFileName(const QString &name);

// The definition of `plistName` in the bundle; none for a name that is not a plain file
// name, a missing or unreadable definition, an empty label, or a program that is absolute
// or climbs out of the bundle.
std::optional<DaemonDefinition> readDaemonDefinition(const QString &bundlePath, const QString &plistName);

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

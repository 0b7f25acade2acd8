#pragma once

#include "runtime/channels/method_channel.h"
#include "runtime/core/error.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>

namespace qv {

class BinaryMessenger;

// Reads over "quorvane/launch_at_startup" whether the app is registered to start at
// login. The app only ever reads it.
class LaunchAtStartupService {
public:
    explicit LaunchAtStartupService(BinaryMessenger &messenger);

    // The native answer; an empty answer counts as false.
    QCoro::Task<bool> isEnabled();

private:
    MethodChannel _channel;
};

// A launch-at-startup call failed on the native side, or nothing answers the channel.
class SettingsRepositoryException : public Error {
public:
    explicit SettingsRepositoryException(std::exception_ptr cause);

    std::exception_ptr cause() const { return _cause; }

private:
    std::exception_ptr _cause;
};

// The desktop settings that live on this machine rather than in the settings record.
class SettingsRepository {
public:
    explicit SettingsRepository(BinaryMessenger &messenger);

    // SettingsRepositoryException for a native failure or a missing native handler;
    // other failures pass unchanged.
    QCoro::Task<bool> loadLaunchAtStartup();

private:
    LaunchAtStartupService _launchAtStartup;
};

} // namespace qv

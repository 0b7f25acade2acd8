#pragma once

#include <QString>

#include <cstdint>

namespace qv::installhelper {

// The start identity the install request carries for a process: "macos:" followed by the
// start time's seconds, ":" and its microseconds, as the application's evidence writes it.
// Empty when the process does not exist.
QString processStartIdentity(std::int32_t processIdentifier);

enum class CallerExit {
    // The process ended (or was already gone, or its identifier now names a newcomer).
    exited,
    // It still ran when the time was up.
    timedOut,
};

// Waits until the process named by identifier and start identity has ended, at most
// `timeoutMilliseconds`. Uses a process descriptor (pidfd) where the kernel has one, and
// looks every 20 ms otherwise. A zombie counts as ended.
CallerExit waitForCallerExit(std::int32_t processIdentifier, const QString &startIdentity, int timeoutMilliseconds);

} // namespace qv::installhelper

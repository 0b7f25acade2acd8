#pragma once

#include "packages/crash_reporting/crash_event.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace qv::crash {

// Catches what ends the process: fatal signals (segmentation fault, bus error, illegal
// instruction, arithmetic error, abort) and std::terminate (an exception that nobody
// caught, or a noexcept violation). Each writes one crash file into the outbox folder,
// which the next start turns into an event and sends.
//
// Signal and terminate handlers belong to the process, not to a UI instance, so at most
// one handler is installed at a time; it keeps everything a crash needs in fixed storage,
// prepared in advance, because a signal handler may not allocate.
class NativeCrashHandler {
public:
    // Installs the handlers; nullptr when another handler is already installed or the
    // folder cannot be created. `scope` is the JSON text a crash report carries
    // (user, tags, environment, release).
    static std::unique_ptr<NativeCrashHandler> install(const QString &directory, const QByteArray &scope);

    // Restores the handlers that were there before.
    ~NativeCrashHandler();

    NativeCrashHandler(const NativeCrashHandler &) = delete;
    NativeCrashHandler &operator=(const NativeCrashHandler &) = delete;

    // Replaces the scope text a crash report carries; longer texts are not taken (false).
    bool updateScope(const QByteArray &scope);

private:
    NativeCrashHandler() = default;
};

// What a crash file says, as an event without id: fatal level, the signal or the
// exception type with its text, the frames, and the scope at the time of the crash.
// Nothing for a file that is not a crash file.
std::optional<CrashEvent> readCrashFile(const QByteArray &content);

} // namespace qv::crash

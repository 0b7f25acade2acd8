#pragma once

// The restarter's inner steps, open to its tests.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// The identity of an executable file: equal identities are the same file, even
// after the path has been given to a replacement. Linux keeps no file generation
// number, so it stays 0; a running executable's inode cannot be reused while it runs.
struct MacExecutableVnodeIdentity {
    std::uint64_t fileDevice = 0;
    std::uint64_t fileSerial = 0;
    std::uint32_t fileGeneration = 0;

    friend bool operator==(const MacExecutableVnodeIdentity &, const MacExecutableVnodeIdentity &) = default;

    // The file behind the executable memory region of `pid` that holds `address`.
    static std::optional<MacExecutableVnodeIdentity> regionIdentity(pid_t pid, std::uintptr_t address);
    // The regular file at `path` (a final symbolic link is not followed).
    static std::optional<MacExecutableVnodeIdentity> pathIdentity(const std::string &path);
    // The file this process's main image was loaded from.
    static std::optional<MacExecutableVnodeIdentity> running();
};

// A descriptor number given as text: ASCII digits only, fits 32 bits, above 2.
std::optional<int> strictDescriptor(const char *text);

// Waits until the file at `executablePath` is no longer the one this process runs.
bool waitForReplacement(const std::string &executablePath,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// "<dir>/<Name>.app" when the executable lies in <Name>.app/Contents/MacOS/.
std::optional<std::string> enclosingApplicationBundlePath(const std::string &executablePath);

// What a copy runs after the install replaced its executable.
struct ReexecPlan {
    std::string program;
    std::vector<std::string> arguments;

    friend bool operator==(const ReexecPlan &, const ReexecPlan &) = default;
};
// In an application bundle the new version starts afresh, without arguments, as
// opening the bundle would; otherwise the executable runs again with this process's
// own arguments (or its path alone when there are none).
ReexecPlan reexecPlan(const std::string &executablePath, const std::vector<std::string> &ownArguments);

} // namespace qv::platform

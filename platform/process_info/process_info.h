#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace qv::platform {

// When a process started, as the system records it. Two processes that reuse one
// process identifier differ here, so (identifier, start time) names one process.
struct ProcessStartTime {
    std::uint64_t seconds = 0;
    std::uint64_t microseconds = 0;

    friend bool operator==(const ProcessStartTime &, const ProcessStartTime &) = default;
};

// The file a process runs, by device and file number: the same file even after its
// path has been given to a replacement.
struct ProcessExecutableIdentity {
    std::uint64_t device = 0;
    std::uint64_t fileNumber = 0;

    friend bool operator==(const ProcessExecutableIdentity &, const ProcessExecutableIdentity &) = default;
};

// What the system tells about a running process. Every question about a process that
// does not exist, or that the system will not answer, gives none.
class ProcessInfo {
public:
    virtual ~ProcessInfo() = default;

    virtual std::int32_t currentProcessIdentifier() const = 0;
    virtual std::optional<ProcessStartTime> startTime(std::int32_t processIdentifier) const = 0;
    // The path of the file the process runs, as the system names it.
    virtual std::optional<QString> executablePath(std::int32_t processIdentifier) const = 0;
    // The process's name as the system lists it (for a script, the script's name).
    virtual std::optional<QString> name(std::int32_t processIdentifier) const = 0;
    virtual std::optional<ProcessExecutableIdentity> executableIdentity(std::int32_t processIdentifier) const = 0;
};

// The identity of a regular file at `path` (a final symbolic link is followed, as the
// system follows it when starting a program); none when there is no such file.
std::optional<ProcessExecutableIdentity> fileExecutableIdentity(const QString &path);

// A token naming one process, handed from a connection's peer to a code check: its
// identifier and start time, so a token of an ended process never names a newcomer that
// got the same identifier. 32 bytes: the identifier, then the start seconds and
// microseconds, each little-endian, then zeros.
struct ProcessAuditToken {
    static constexpr qsizetype size = 32;

    std::int32_t processIdentifier = 0;
    ProcessStartTime startTime;

    QByteArray bytes() const;
    // None for anything that is not exactly such a token.
    static std::optional<ProcessAuditToken> fromBytes(const QByteArray &bytes);
    // The token of a running process; none when the system does not know it.
    static std::optional<ProcessAuditToken> of(const ProcessInfo &processes, std::int32_t processIdentifier);

    friend bool operator==(const ProcessAuditToken &, const ProcessAuditToken &) = default;
};

} // namespace qv::platform

#include "platform/process_info/process_info.h"

#include <QFile>

#include <sys/stat.h>

namespace qv::platform {

namespace {

void putLittleEndian(QByteArray &bytes, qsizetype offset, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) {
        bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
    }
}

std::uint64_t getLittleEndian(const QByteArray &bytes, qsizetype offset, int width)
{
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value |= std::uint64_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

} // namespace

std::optional<ProcessExecutableIdentity> fileExecutableIdentity(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return ProcessExecutableIdentity{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
}

QByteArray ProcessAuditToken::bytes() const
{
    QByteArray bytes(size, '\0');
    putLittleEndian(bytes, 0, std::uint32_t(processIdentifier), 4);
    putLittleEndian(bytes, 4, startTime.seconds, 8);
    putLittleEndian(bytes, 12, startTime.microseconds, 8);
    return bytes;
}

std::optional<ProcessAuditToken> ProcessAuditToken::fromBytes(const QByteArray &bytes)
{
    if (bytes.size() != size) {
        return std::nullopt;
    }
    for (qsizetype i = 20; i < size; ++i) {
        if (bytes[i] != '\0') {
            return std::nullopt;
        }
    }
    ProcessAuditToken token;
    token.processIdentifier = std::int32_t(std::uint32_t(getLittleEndian(bytes, 0, 4)));
    token.startTime = {getLittleEndian(bytes, 4, 8), getLittleEndian(bytes, 12, 8)};
    if (token.processIdentifier < 1) {
        return std::nullopt;
    }
    return token;
}

std::optional<ProcessAuditToken> ProcessAuditToken::of(const ProcessInfo &processes, std::int32_t processIdentifier)
{
    const std::optional<ProcessStartTime> started = processes.startTime(processIdentifier);
    if (processIdentifier < 1 || !started) {
        return std::nullopt;
    }
    return ProcessAuditToken{processIdentifier, *started};
}

} // namespace qv::platform

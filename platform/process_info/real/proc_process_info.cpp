#include "platform/process_info/real/proc_process_info.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace qv::platform {

namespace {

QString procPath(std::int32_t processIdentifier, const char *entry)
{
    return QStringLiteral("/proc/%1/%2").arg(processIdentifier).arg(QLatin1StringView(entry));
}

std::optional<QByteArray> readWhole(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

std::optional<std::uint64_t> unsignedNumber(QByteArrayView text)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok || text.isEmpty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    return std::uint64_t(value);
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::optional<std::uint64_t> bootTime()
{
    const std::optional<QByteArray> stat = readWhole(QStringLiteral("/proc/stat"));
    if (!stat) {
        return std::nullopt;
    }
    for (const QByteArray &line : stat->split('\n')) {
        if (line.startsWith("btime ")) {
            return unsignedNumber(QByteArrayView(line).sliced(6).trimmed());
        }
    }
    return std::nullopt;
}

} // namespace

std::int32_t ProcProcessInfo::currentProcessIdentifier() const { return std::int32_t(::getpid()); }

std::optional<ProcessStartTime> ProcProcessInfo::startTime(std::int32_t processIdentifier) const
{
    if (processIdentifier < 1) {
        return std::nullopt;
    }
    const std::optional<QByteArray> stat = readWhole(procPath(processIdentifier, "stat"));
    if (!stat) {
        return std::nullopt;
    }
    // The command name in parentheses may itself hold spaces and parentheses: the fields
    // that follow start after the last ")". The start time (in clock ticks since boot)
    // is the 20th of them.
    const qsizetype close = stat->lastIndexOf(')');
    if (close < 0) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = stat->mid(close + 1).simplified().split(' ');
    if (fields.size() < 20) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> ticks = unsignedNumber(fields[19]);
    const std::optional<std::uint64_t> booted = bootTime();
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !booted || perSecond <= 0) {
        return std::nullopt;
    }
    const std::uint64_t hertz = std::uint64_t(perSecond);
    return ProcessStartTime{*booted + *ticks / hertz, (*ticks % hertz) * 1000000 / hertz};
}

std::optional<QString> ProcProcessInfo::executablePath(std::int32_t processIdentifier) const
{
    if (processIdentifier < 1) {
        return std::nullopt;
    }
    QByteArray buffer(PATH_MAX, Qt::Uninitialized);
    const QByteArray link = QFile::encodeName(procPath(processIdentifier, "exe"));
    const ssize_t length = ::readlink(link.constData(), buffer.data(), size_t(buffer.size()));
    if (length <= 0 || length >= buffer.size()) {
        return std::nullopt;
    }
    return QFile::decodeName(buffer.left(length));
}

std::optional<QString> ProcProcessInfo::name(std::int32_t processIdentifier) const
{
    if (processIdentifier < 1) {
        return std::nullopt;
    }
    // One line; the kernel keeps at most 15 bytes of the name.
    const auto comm = readWhole(procPath(processIdentifier, "comm"));
    if (!comm || comm->isEmpty()) {
        return std::nullopt;
    }
    return QString::fromUtf8(comm->endsWith('\n') ? comm->chopped(1) : *comm);
}

std::optional<ProcessExecutableIdentity> ProcProcessInfo::executableIdentity(std::int32_t processIdentifier) const
{
    if (processIdentifier < 1) {
        return std::nullopt;
    }
    // The link resolves to the very file the process runs, even after it was unlinked.
    struct stat status {};
    if (::stat(QFile::encodeName(procPath(processIdentifier, "exe")).constData(), &status) != 0) {
        return std::nullopt;
    }
    return ProcessExecutableIdentity{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
}

} // namespace qv::platform

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>

namespace qv::updroverkit::wire {

// How a bounded read or write on a descriptor ended.
enum class WireStatus {
    ok,
    // The other end closed before everything was read, or no longer reads (a write to a
    // pipe or socket whose reader is gone).
    closed,
    // The deadline passed first.
    timedOut,
    // A length header outside the allowed range, or bytes that are no message.
    malformed,
    // Any other error of the descriptor.
    failed,
};

struct WireRead {
    WireStatus status = WireStatus::failed;
    QByteArray bytes;
};

// Writes every byte before the deadline. A reader that has gone away gives `closed`:
// the write never raises SIGPIPE in this process, whatever the descriptor is, and leaves
// the thread's signal mask as it found it. The descriptor may be blocking or not.
WireStatus writeAll(int fd, QByteArrayView bytes, QDeadlineTimer deadline);

// Reads exactly `count` bytes before the deadline; `closed` when the stream ends first.
WireRead readExactly(int fd, qsizetype count, QDeadlineTimer deadline);

} // namespace qv::updroverkit::wire

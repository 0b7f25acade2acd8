#pragma once

#include <QtGlobal>

#include <chrono>
#include <cstddef>

// Every bound devcloud puts on its peers, in one place: a client that sends too
// much, too slowly or never finishes is refused and the server goes on serving.
namespace qv::devcloud::limits {

// A request head (request line and header fields); longer ones get 431.
inline constexpr qsizetype kMaxHeadSize = 64 * 1024;
// A request body unless the server is told otherwise; longer ones get 413.
inline constexpr qint64 kMaxRequestBodySize = 16 * 1024 * 1024;

// From a head's first byte (or the connection's start) to its blank line, and from
// there to the body's last byte: past either the request gets 408 and the
// connection closes.
inline constexpr std::chrono::seconds kHeadTimeout{10};
inline constexpr std::chrono::seconds kBodyTimeout{60};
// A kept-alive connection with nothing under way closes after this long.
inline constexpr std::chrono::seconds kIdleTimeout{120};

// Connections served at once (websockets among them); beyond it a connection is
// answered 503 and closed. The limit also stays below the process's descriptor
// limit, less what the server needs besides, so accepting never runs out of
// descriptors.
inline constexpr int kMaxConnections = 256;
inline constexpr int kReservedDescriptors = 64;
// Should accepting fail all the same, it pauses this long instead of retrying at once.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{250};

// The request journal: the latest entries, each body only when it is small.
inline constexpr std::size_t kJournalEntries = 1000;
inline constexpr qint64 kJournalBodySize = 16 * 1024;

// One websocket message and one frame of it, on every endpoint; larger ones close
// the socket with 1009.
inline constexpr qint64 kMaxWebSocketMessageSize = 1024 * 1024;
inline constexpr qint64 kMaxWebSocketFrameSize = 1024 * 1024;

// What the speech stand-in remembers of a connection for tests: the configuration
// message up to this size, of at most this many recent connections.
inline constexpr qsizetype kSpeechRecordTextSize = 16 * 1024;
inline constexpr qsizetype kSpeechRecords = 100;

// What the crash collector takes and keeps: items of one envelope, nesting of any JSON
// in it, and the latest envelopes up to a count and a total size (older ones go first).
inline constexpr int kMaxEnvelopeItems = 100;
inline constexpr int kMaxJsonDepth = 64;
inline constexpr qsizetype kCrashEnvelopesKept = 500;
inline constexpr qint64 kCrashBytesKept = 128 * 1024 * 1024;

} // namespace qv::devcloud::limits

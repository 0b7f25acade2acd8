#pragma once

#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_wire_io.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCborMap>
#include <QDeadlineTimer>

#include <optional>

namespace qv::updroverkit::wire {

// The daemon's messages: one dictionary each way per connection, written as CBOR in a
// single length frame. A dictionary has text keys and text, Boolean, integer or byte
// string values, like the messages the daemon answers:
//   request  "operation" (text), "payload" (bytes, absent for "health")
//   reply    "ok" (Boolean), "protocolVersion" (integer),
//            "helperEndpointIdentitySha256" (text), "payload" (bytes)
// The frame limit leaves room for a payload of the full 1 MiB beside the other keys.
inline constexpr qsizetype maxSocketMessage = 1'048'576 + 64 * 1024;

namespace socket_keys {
inline constexpr QLatin1StringView operation{"operation"};
inline constexpr QLatin1StringView payload{"payload"};
inline constexpr QLatin1StringView ok{"ok"};
inline constexpr QLatin1StringView protocolVersion{"protocolVersion"};
inline constexpr QLatin1StringView helperEndpointIdentity{"helperEndpointIdentitySha256"};
} // namespace socket_keys

// The CBOR bytes of a dictionary.
QByteArray encodeSocketMessage(const QCborMap &dictionary);

// A dictionary back from its bytes, strictly: exactly one CBOR map that fills the bytes,
// text keys without repeats, values of the four kinds above. None for anything else.
std::optional<QCborMap> decodeSocketMessage(QByteArrayView bytes);

// One dictionary on a connected stream socket, bounded by the deadline. A peer that has
// gone away never raises SIGPIPE. Receiving gives `malformed` for a frame that holds no
// dictionary.
WireStatus sendSocketMessage(int fd, const QCborMap &dictionary, QDeadlineTimer deadline);

struct SocketMessageRead {
    WireStatus status = WireStatus::failed;
    QCborMap dictionary;
};
SocketMessageRead receiveSocketMessage(int fd, QDeadlineTimer deadline);

} // namespace qv::updroverkit::wire

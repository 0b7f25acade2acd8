#pragma once

#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_wire_io.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>

#include <cstdint>
#include <optional>

namespace qv::updroverkit::wire {

// The one-shot helper's frames, both ways: a 4-byte big-endian payload length N, then N
// bytes of one JSON document; nothing else between frames.
inline constexpr qsizetype maxFramePayload = 1'048'576;
inline constexpr qsizetype frameHeaderSize = 4;

// The frame of a payload of 1 to `maxPayload` bytes; none for any other size.
std::optional<QByteArray> encodeFrame(QByteArrayView payload, qsizetype maxPayload = maxFramePayload);

// The payload length a header announces; none when it is 0 or above `maxPayload`, or the
// header is not 4 bytes.
std::optional<std::uint32_t> decodeFrameHeader(QByteArrayView header, qsizetype maxPayload = maxFramePayload);

// One frame on a descriptor, bounded by the deadline. Writing refuses a payload out of
// range (`malformed`, nothing written); reading refuses a header out of range
// (`malformed`, the payload is not read).
WireStatus writeFrame(int fd, QByteArrayView payload, QDeadlineTimer deadline, qsizetype maxPayload = maxFramePayload);
WireRead readFrame(int fd, QDeadlineTimer deadline, qsizetype maxPayload = maxFramePayload);

} // namespace qv::updroverkit::wire

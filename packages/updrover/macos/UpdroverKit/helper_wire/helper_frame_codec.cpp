/*
 * Frames a payload by putting its length in front, and undoes that on the reading side. Writing
 * checks the size before a byte goes out; reading checks the announced length before it reserves
 * memory for the payload. Both ends must use the same `maxPayload`, or one refuses what the other
 * may send.
 */
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_frame_codec.h"

#include <QtEndian>

namespace qv::updroverkit::wire {

std::optional<QByteArray> encodeFrame(QByteArrayView payload, qsizetype maxPayload)
{
    if (payload.isEmpty() || payload.size() > maxPayload) {
        return std::nullopt;
    }
    QByteArray frame(frameHeaderSize, Qt::Uninitialized);
    // The cast is exact only while `maxPayload` fits 32 bits. A payload of 2 bytes gives the
    // header 00 00 00 02.
    qToBigEndian(std::uint32_t(payload.size()), frame.data());
    frame.append(payload.data(), payload.size());
    return frame;
}

std::optional<std::uint32_t> decodeFrameHeader(QByteArrayView header, qsizetype maxPayload)
{
    if (header.size() != frameHeaderSize) {
        return std::nullopt;
    }
    const auto length = qFromBigEndian<std::uint32_t>(header.data());
    if (length == 0 || qsizetype(length) > maxPayload) {
        return std::nullopt;
    }
    return length;
}

WireStatus writeFrame(int fd, QByteArrayView payload, QDeadlineTimer deadline, qsizetype maxPayload)
{
    const std::optional<QByteArray> frame = encodeFrame(payload, maxPayload);
    if (!frame) {
        return WireStatus::malformed;
    }
    return writeAll(fd, *frame, deadline);
}

WireRead readFrame(int fd, QDeadlineTimer deadline, qsizetype maxPayload)
{
    WireRead header = readExactly(fd, frameHeaderSize, deadline);
    if (header.status != WireStatus::ok) {
        return {header.status, {}};
    }
    const std::optional<std::uint32_t> length = decodeFrameHeader(header.bytes, maxPayload);
    if (!length) {
        return {WireStatus::malformed, {}};
    }
    // The same deadline covers header and payload together.
    WireRead payload = readExactly(fd, qsizetype(*length), deadline);
    if (payload.status != WireStatus::ok) {
        // Drops a partly read payload, so a failure comes with empty bytes.
        payload.bytes.clear();
    }
    return payload;
}

} // namespace qv::updroverkit::wire

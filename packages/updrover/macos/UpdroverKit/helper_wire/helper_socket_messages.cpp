/*
 * Carries flat CBOR maps in length frames. Sending encodes the map and leaves the size check to
 * writeFrame; receiving reads one frame and decodes it strictly. Both pass `maxSocketMessage`,
 * since the codec's smaller default would refuse a full payload beside its other keys.
 */
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"

#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_frame_codec.h"

#include <QCborStreamReader>
#include <QCborValue>
#include <QSet>

namespace qv::updroverkit::wire {

QByteArray encodeSocketMessage(const QCborMap &dictionary) { return QCborValue(dictionary).toCbor(); }

std::optional<QCborMap> decodeSocketMessage(QByteArrayView bytes)
{
    const QByteArray data = bytes.toByteArray();
    QCborStreamReader reader(data);
    const QCborValue value = QCborValue::fromCbor(reader);
    // fromCbor stops after one item, so trailing bytes show only as an offset short of the size.
    if (reader.lastError() != QCborError::NoError || reader.currentOffset() != data.size() || !value.isMap()) {
        return std::nullopt;
    }
    const QCborMap map = value.toMap();
    QSet<QString> keys;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Iterating meets a repeated key twice: in {"a": 1, "a": 2} the second "a" is already in
        // `keys`.
        if (!it.key().isString() || keys.contains(it.key().toString())) {
            return std::nullopt;
        }
        keys.insert(it.key().toString());
        const QCborValue &entry = it.value();
        if (!entry.isString() && !entry.isBool() && !entry.isInteger() && !entry.isByteArray()) {
            return std::nullopt;
        }
    }
    return map;
}

WireStatus sendSocketMessage(int fd, const QCborMap &dictionary, QDeadlineTimer deadline)
{
    return writeFrame(fd, encodeSocketMessage(dictionary), deadline, maxSocketMessage);
}

SocketMessageRead receiveSocketMessage(int fd, QDeadlineTimer deadline)
{
    const WireRead frame = readFrame(fd, deadline, maxSocketMessage);
    if (frame.status != WireStatus::ok) {
        return {frame.status, {}};
    }
    std::optional<QCborMap> dictionary = decodeSocketMessage(frame.bytes);
    if (!dictionary) {
        // The frame was read whole, so the stream stands at the next one.
        return {WireStatus::malformed, {}};
    }
    return {WireStatus::ok, std::move(*dictionary)};
}

} // namespace qv::updroverkit::wire

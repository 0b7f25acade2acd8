#pragma once

#include "runtime/core/json.h"

#include <QByteArray>
#include <QImage>
#include <QList>

#include <vector>

namespace qv::crash::test {

// An envelope read item by item, by the lengths its item headers give.
struct EnvelopeItems {
    Json header;
    struct Item {
        Json header;
        QByteArray payload;
    };
    std::vector<Item> items;

    const Item *item(const char *type) const
    {
        for (const Item &candidate : items) {
            if (candidate.header.value("type", std::string()) == type) {
                return &candidate;
            }
        }
        return nullptr;
    }
};

inline EnvelopeItems readEnvelopeItems(const QByteArray &envelope)
{
    EnvelopeItems read;
    qsizetype at = envelope.indexOf('\n');
    read.header = Json::parse(envelope.left(at).toStdString());
    ++at;
    while (at < envelope.size()) {
        const qsizetype headerEnd = envelope.indexOf('\n', at);
        EnvelopeItems::Item item;
        item.header = Json::parse(envelope.mid(at, headerEnd - at).toStdString());
        at = headerEnd + 1;
        const qsizetype length = item.header.value("length", qsizetype(0));
        item.payload = envelope.mid(at, length);
        at += length + 1;
        read.items.push_back(std::move(item));
    }
    return read;
}

// The recording's events (after its header line).
inline Json recordingEvents(const QByteArray &recording)
{
    const qsizetype headerEnd = recording.indexOf('\n');
    return Json::parse(recording.mid(headerEnd + 1).toStdString());
}

// Every picture the recording shows, decoded as a viewer of the replay would.
inline QList<QImage> recordingFrames(const QByteArray &recording)
{
    QList<QImage> frames;
    const Json events = recordingEvents(recording);
    for (const Json &event : events) {
        if (event.value("type", 0) != 2) {
            continue;
        }
        for (const Json &node : event["data"]["node"]["childNodes"]) {
            const std::string source = node["attributes"]["src"].get<std::string>();
            const std::string prefix = "data:image/jpeg;base64,";
            if (source.rfind(prefix, 0) != 0) {
                continue;
            }
            const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(source.substr(prefix.size())));
            frames.append(QImage::fromData(jpeg, "JPEG"));
        }
    }
    return frames;
}

} // namespace qv::crash::test

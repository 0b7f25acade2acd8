#include "packages/crash_reporting/session_replay.h"

#include "packages/crash_reporting/crash_event.h"
#include "runtime/core/json.h"
#include "runtime/values/date_time.h"

namespace qv::crash {

namespace {

// Event types and node types of the recording format.
constexpr int kFullSnapshot = 2;
constexpr int kMeta = 4;
constexpr int kDocumentNode = 0;
constexpr int kElementNode = 2;

qint64 replayMilliseconds(std::chrono::system_clock::time_point instant)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
}

double replaySeconds(std::chrono::system_clock::time_point instant)
{
    return double(replayMilliseconds(instant)) / 1000.0;
}

Json frameSnapshot(const ReplayFrame &frame)
{
    const std::string source = "data:image/jpeg;base64," + frame.jpeg.toBase64().toStdString();
    Json image{{"type", kElementNode},
               {"id", 2},
               {"tagName", "img"},
               {"attributes",
                {{"src", source}, {"width", frame.size.width()}, {"height", frame.size.height()}}},
               {"childNodes", Json::array()}};
    return Json{{"type", kFullSnapshot},
                {"timestamp", replayMilliseconds(frame.timestamp)},
                {"data",
                 {{"node", {{"type", kDocumentNode}, {"id", 1}, {"childNodes", Json::array({std::move(image)})}}},
                  {"initialOffset", {{"left", 0}, {"top", 0}}}}}};
}

QByteArray replayItem(const char *type, const QByteArray &payload)
{
    const Json header{{"type", type}, {"length", payload.size()}};
    return QByteArray::fromStdString(header.dump()) + '\n' + payload + '\n';
}

} // namespace

QByteArray buildReplayEnvelope(const ReplaySegment &segment, std::chrono::system_clock::time_point sentAt)
{
    const auto start = segment.frames.empty() ? sentAt : segment.frames.front().timestamp;
    const auto end = segment.frames.empty() ? sentAt : segment.frames.back().timestamp;
    Json replayEvent{{"type", "replay_event"},
                     {"replay_id", toStd(segment.replayId)},
                     {"event_id", toStd(segment.replayId)},
                     {"segment_id", segment.segmentId},
                     {"replay_type", "buffer"},
                     {"replay_start_timestamp", replaySeconds(start)},
                     {"timestamp", replaySeconds(end)},
                     {"error_ids", Json::array({toStd(segment.errorEventId)})},
                     {"trace_ids", Json::array()},
                     {"urls", Json::array()},
                     {"platform", "native"},
                     {"contexts",
                      {{"replay",
                        {{"error_sample_rate", segment.errorSampleRate},
                         {"session_sample_rate", segment.sessionSampleRate}}}}},
                     {"sdk", {{"name", kClientName}, {"version", kClientVersion}}}};
    if (!segment.environment.isEmpty()) {
        replayEvent["environment"] = toStd(segment.environment);
    }
    if (!segment.release.isEmpty()) {
        replayEvent["release"] = toStd(segment.release);
    }

    Json events = Json::array();
    if (!segment.frames.empty()) {
        const QSize size = segment.frames.front().size;
        events.push_back(Json{{"type", kMeta},
                              {"timestamp", replayMilliseconds(start)},
                              {"data", {{"href", ""}, {"width", size.width()}, {"height", size.height()}}}});
    }
    for (const ReplayFrame &frame : segment.frames) {
        events.push_back(frameSnapshot(frame));
    }
    const QByteArray recording = QByteArray::fromStdString(Json{{"segment_id", segment.segmentId}}.dump()) + '\n' +
                                 QByteArray::fromStdString(events.dump());

    const Json header{{"event_id", toStd(segment.replayId)},
                      {"sent_at", toStd(isoUtcString(sentAt))},
                      {"sdk", {{"name", kClientName}, {"version", kClientVersion}}}};
    return QByteArray::fromStdString(header.dump()) + '\n' +
           replayItem("replay_event", QByteArray::fromStdString(replayEvent.dump())) + replayItem("replay_recording", recording);
}

} // namespace qv::crash

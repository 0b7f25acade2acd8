#pragma once

#include "runtime/channels/event_channel.h"

#include <QCborValue>

#include <memory>
#include <mutex>

namespace qv::capturio_macos {

// The native end of one per-recorder event channel. The sink is set and cleared on
// the main thread as the app listens and cancels, and read by whoever sends (the
// plugin queue, a capture thread); values always travel through the main queue.
class SinkHoldingStreamHandler : public StreamHandler {
public:
    void onListen(const QCborValue &arguments, std::shared_ptr<EventSink> sink) override;
    void onCancel(const QCborValue &arguments) override;

    std::shared_ptr<EventSink> eventSink() const;

    // Queues `value` for the app when it listens now; false (dropped) when nobody does.
    bool send(QCborValue value) const;

private:
    mutable std::mutex m_lock;
    std::shared_ptr<EventSink> m_eventSink;
};

// Recorder states, one integer per change.
class StateStreamHandler final : public SinkHoldingStreamHandler {};

// Captured audio, one byte array per chunk.
class RecordStreamHandler final : public SinkHoldingStreamHandler {};

// A null event per change of the input devices.
class InputDevicesChangedStreamHandler final : public SinkHoldingStreamHandler {};

} // namespace qv::capturio_macos

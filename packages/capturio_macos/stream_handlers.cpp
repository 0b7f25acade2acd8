#include "stream_handlers.h"

#include "packages/capturio_macos/serial_queue.h"

namespace qv::capturio_macos {

void SinkHoldingStreamHandler::onListen(const QCborValue &, std::shared_ptr<EventSink> sink)
{
    std::lock_guard lock(m_lock);
    m_eventSink = std::move(sink);
}

void SinkHoldingStreamHandler::onCancel(const QCborValue &)
{
    std::lock_guard lock(m_lock);
    m_eventSink.reset();
}

std::shared_ptr<EventSink> SinkHoldingStreamHandler::eventSink() const
{
    std::lock_guard lock(m_lock);
    return m_eventSink;
}

bool SinkHoldingStreamHandler::send(QCborValue value) const
{
    auto sink = eventSink();
    if (!sink) {
        return false;
    }
    onMainQueue([sink = std::move(sink), value = std::move(value)] { sink->success(value); });
    return true;
}

} // namespace qv::capturio_macos

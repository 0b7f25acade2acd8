#include "tools/devcloud/body_writer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace qv::devcloud {

namespace detail {

void BodyChannel::close()
{
    open = false;
    write = nullptr;
    cut = nullptr;
    finished = nullptr;
    pauseTimer.cancel();
    if (auto handle = std::exchange(paused, {})) {
        // Not from here: close() runs while the connection tears itself down.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
}

} // namespace detail

namespace {

// Named before co_await: g++ 12 destroys brace-initialised awaiter temporaries twice.
struct PauseAwaiter {
    PauseAwaiter(detail::BodyChannel &c, Clock::Duration d) : channel(c), duration(d) {}
    detail::BodyChannel &channel;
    Clock::Duration duration;

    bool await_ready() const noexcept { return !channel.open; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        channel.paused = handle;
        channel.pauseTimer = channel.clock->oneShot(duration, [channel = &channel] {
            if (auto resumed = std::exchange(channel->paused, {})) {
                resumed.resume();
            }
        });
    }
    void await_resume() const noexcept {}
};

} // namespace

bool BodyWriter::write(const QByteArray &piece)
{
    if (!_channel->open || !_channel->write) {
        return false;
    }
    // A copy: writing may close the channel, which drops its callbacks.
    const auto write = _channel->write;
    return write(piece);
}

QCoro::Task<void> BodyWriter::pause(Clock::Duration duration)
{
    // Held here so the channel outlives the wait even if the writer is dropped.
    const std::shared_ptr<detail::BodyChannel> channel = _channel;
    PauseAwaiter awaiter(*channel, duration);
    co_await awaiter;
}

void BodyWriter::cut()
{
    if (_channel->open && _channel->cut) {
        const auto cut = _channel->cut;
        cut();
    }
}

} // namespace qv::devcloud

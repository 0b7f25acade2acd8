#pragma once

#include "runtime/async/clock.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>

#include <coroutine>
#include <functional>
#include <memory>

namespace qv::devcloud {

namespace detail {

// The link between a streamed body and its connection. The connection fills in
// the callbacks and closes the channel when it ends, so a producer that is still
// running afterwards writes into nothing instead of into a freed connection.
struct BodyChannel {
    Clock *clock = nullptr;
    std::function<bool(const QByteArray &)> write;
    std::function<void()> cut;
    // The producer returned (or threw, `failed`).
    std::function<void(bool failed)> finished;
    bool open = true;
    Timer pauseTimer;
    std::coroutine_handle<> paused;

    // Marks the channel closed and lets a paused producer go on, on a later turn.
    void close();
};

} // namespace detail

// Handed to a response's stream producer: writes the body piece by piece.
class BodyWriter {
public:
    explicit BodyWriter(std::shared_ptr<detail::BodyChannel> channel) : _channel(std::move(channel)) {}

    // Sends a piece at once; false once the client is gone, the body was cut or a piece
    // went past the Content-Length the answer declared (the rest is dropped).
    bool write(const QByteArray &piece);
    // Resumes after `duration` on the server's clock, or right away (on a later
    // turn) when the connection ends meanwhile.
    QCoro::Task<void> pause(Clock::Duration duration);
    // Ends the connection here, leaving the body unfinished.
    void cut();
    bool isOpen() const { return _channel->open; }

private:
    std::shared_ptr<detail::BodyChannel> _channel;
};

} // namespace qv::devcloud

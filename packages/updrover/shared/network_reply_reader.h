#pragma once

#include "runtime/async/clock.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QMetaObject>
#include <QNetworkReply>

#include <coroutine>
#include <memory>
#include <optional>

namespace qv::updrover::shared {

// Reads one HTTP reply on the event loop for the update transports (which follow redirects
// themselves, so the head is that of the one answer asked for): waits for its head,
// then hands its body over piece by piece as it arrives, so nothing is held whole. When
// nothing arrives for `inactivityTimeout` on `clock` the reply is aborted and counts as
// timed out, so a stalled server cannot hold a download for ever; a reply still running
// at `deadline` is aborted too, so neither can a server that drips a byte now and then.
// Destroying the reader
// aborts an unfinished reply, which releases its connection on every exit path.
class NetworkReplyReader {
public:
    // The most bytes one piece of the body holds; QNetworkAccessManager buffers at most
    // a few of them, so a fast server cannot fill memory while a piece is written.
    static constexpr qint64 pieceBytes = qint64(256) << 10;

    NetworkReplyReader(std::unique_ptr<QNetworkReply> reply, Clock &clock, Clock::Duration inactivityTimeout,
                       std::optional<Clock::TimePoint> deadline = std::nullopt);
    ~NetworkReplyReader();
    NetworkReplyReader(const NetworkReplyReader &) = delete;
    NetworkReplyReader &operator=(const NetworkReplyReader &) = delete;

    // Completes once the head has arrived or the reply ended without one; true when
    // there is an HTTP status to read.
    QCoro::Task<bool> waitForHead();

    // The next piece of the body; empty once the body has ended (completely or not: see
    // error()).
    QCoro::Task<QByteArray> nextPiece();

    // Reads and drops the body up to `limit` bytes, then aborts the rest.
    QCoro::Task<void> drain(qint64 limit);

    // Stops the reply now; what has not arrived is dropped.
    void abort();

    // The HTTP status, 0 before the head or without one.
    int statusCode() const;
    // The declared Content-Length, if any.
    std::optional<qint64> contentLength() const;
    // A header's value as sent; nothing when the answer has no such header.
    std::optional<QByteArray> header(const QByteArray &name) const;

    // Set once the body has ended: NoError for a complete body.
    QNetworkReply::NetworkError error() const;
    QString errorString() const;
    bool isFinished() const;
    // True when this reader aborted the reply because nothing arrived in time.
    bool timedOut() const { return _timedOut; }
    // True when this reader aborted the reply because its deadline passed.
    bool deadlinePassed() const { return _deadlinePassed; }

private:
    struct Activity;
    void wake();
    void restartInactivityTimer();

    std::unique_ptr<QNetworkReply> _reply;
    Clock &_clock;
    Clock::Duration _inactivityTimeout;
    Timer _inactivity;
    Timer _deadline;
    std::coroutine_handle<> _waiting;
    bool _headArrived = false;
    bool _finished = false;
    bool _timedOut = false;
    bool _deadlinePassed = false;
    QList<QMetaObject::Connection> _connections;
};

} // namespace qv::updrover::shared

#pragma once

#include "runtime/async/clock.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <memory>

QT_FORWARD_DECLARE_CLASS(QNetworkReply)

namespace qv::net {

struct ReplyLimits {
    qint64 maxBytes;
    Clock::Duration deadline;
};

// One HTTP answer read whole, within its limits.
struct BoundedReply {
    enum class Failure {
        None,
        NoAnswer, // no whole answer: the connection failed, was refused or ended early
        TimedOut, // the deadline passed before the answer was complete
        TooLarge, // the body (declared or received) is longer than allowed
    };
    Failure failure = Failure::None;
    int status = 0; // 0 without an answer's head
    QByteArray body;
    QString errorString; // the network's own words for NoAnswer

    bool ok() const { return failure == Failure::None; }
    // Why there is no answer to use, as a sentence; empty when there is one.
    QString failureText() const;
};

// Reads `reply` to its end, aborting it once the body passes `limits.maxBytes` or
// `limits.deadline` passes on `clock`; at most maxBytes are ever held. Every client
// of the app's REST, token, identity-pool and GraphQL calls reads its answers here.
QCoro::Task<BoundedReply> readBoundedReply(std::unique_ptr<QNetworkReply> reply, Clock &clock, ReplyLimits limits);

} // namespace qv::net

#include "packages/common/net/bounded_reply.h"

#include "packages/common/utils/completer.h"

#include <QNetworkReply>
#include <QPointer>

#include <algorithm>

namespace qv::net {

QString BoundedReply::failureText() const
{
    switch (failure) {
    case Failure::None:
        return {};
    case Failure::NoAnswer:
        return errorString;
    case Failure::TimedOut:
        return QStringLiteral("The answer did not arrive in time.");
    case Failure::TooLarge:
        return QStringLiteral("The answer is larger than allowed.");
    }
    return {};
}

QCoro::Task<BoundedReply> readBoundedReply(std::unique_ptr<QNetworkReply> reply, Clock &clock, ReplyLimits limits)
{
    auto result = std::make_shared<BoundedReply>();
    Completer<void> done;
    // The reply settles from inside its own signals, and its manager may delete it first
    // (it is the reply's parent): it is let go with deleteLater, never deleted here.
    QNetworkReply *raw = reply.release();
    QPointer<QNetworkReply> alive(raw);
    // Qt buffers no more than this much of the body ahead of us.
    raw->setReadBufferSize(std::min<qint64>(limits.maxBytes + 1, qint64(1) << 20));

    auto stop = [alive, result, done](BoundedReply::Failure failure) mutable {
        if (done.isCompleted()) {
            return;
        }
        result->failure = failure;
        result->body.clear();
        done.complete();
        if (alive) {
            alive->abort();
        }
    };
    auto take = [raw, result, limits, stop]() mutable {
        const QVariant declared = raw->header(QNetworkRequest::ContentLengthHeader);
        if (declared.isValid() && declared.toLongLong() > limits.maxBytes) {
            stop(BoundedReply::Failure::TooLarge);
            return;
        }
        while (raw->bytesAvailable() > 0) {
            const qint64 room = limits.maxBytes - result->body.size();
            result->body += raw->read(std::min(raw->bytesAvailable(), room + 1));
            if (result->body.size() > limits.maxBytes) {
                stop(BoundedReply::Failure::TooLarge);
                return;
            }
        }
    };
    // Connections to the reply end with it.
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, take);
    QObject::connect(raw, &QIODevice::readyRead, raw, take);
    QObject::connect(raw, &QNetworkReply::finished, raw, [raw, result, done, take]() mutable {
        if (done.isCompleted()) {
            return;
        }
        take();
        if (done.isCompleted()) {
            return;
        }
        const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A failure of the connection itself (1 to 99) after the head leaves the body cut short.
        const int error = raw->error();
        if (!status.isValid() || (error > 0 && error < 100)) {
            result->failure = BoundedReply::Failure::NoAnswer;
            result->errorString = raw->errorString();
            result->body.clear();
        } else {
            result->status = status.toInt();
        }
        done.complete();
    });
    QObject::connect(raw, &QObject::destroyed, [result, done]() mutable {
        if (!done.isCompleted()) {
            result->failure = BoundedReply::Failure::NoAnswer;
            result->errorString = QStringLiteral("The request was abandoned.");
            result->body.clear();
            done.complete();
        }
    });
    Timer deadline = clock.oneShot(limits.deadline, [stop]() mutable { stop(BoundedReply::Failure::TimedOut); });
    if (raw->isFinished()) {
        QMetaObject::invokeMethod(raw, "finished", Qt::QueuedConnection);
    }
    co_await done.future();
    deadline.cancel();
    if (alive) {
        alive->deleteLater();
    }
    if (result->failure == BoundedReply::Failure::TooLarge || result->failure == BoundedReply::Failure::TimedOut) {
        result->status = 0;
    }
    BoundedReply answer = std::move(*result);
    co_return answer;
}

} // namespace qv::net

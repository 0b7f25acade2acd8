#include "network_reply_reader.h"

#include <QCoreApplication>
#include <QNetworkRequest>

#include <algorithm>
#include <utility>

namespace qv::updrover::shared {

// Suspends until the reply reports anything. The resumption is posted, not run inside the
// reply's signal: the resumed coroutine may destroy the reply that is still emitting.
struct NetworkReplyReader::Activity {
    explicit Activity(NetworkReplyReader &r) : reader(r) {}
    NetworkReplyReader &reader;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { reader._waiting = handle; }
    void await_resume() const noexcept {}
};

NetworkReplyReader::NetworkReplyReader(std::unique_ptr<QNetworkReply> reply, Clock &clock,
                                       Clock::Duration inactivityTimeout, std::optional<Clock::TimePoint> deadline)
    : _reply(std::move(reply)), _clock(clock), _inactivityTimeout(inactivityTimeout)
{
    _reply->setReadBufferSize(pieceBytes * 4);
    QNetworkReply *raw = _reply.get();
    _connections << QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [this] {
        _headArrived = true;
        restartInactivityTimer();
        wake();
    });
    _connections << QObject::connect(raw, &QNetworkReply::readyRead, raw, [this] {
        restartInactivityTimer();
        wake();
    });
    _connections << QObject::connect(raw, &QNetworkReply::downloadProgress, raw,
                                     [this](qint64, qint64) { restartInactivityTimer(); });
    _connections << QObject::connect(raw, &QNetworkReply::finished, raw, [this] {
        _finished = true;
        _inactivity.cancel();
        _deadline.cancel();
        wake();
    });
    _finished = _reply->isFinished();
    if (!_finished) {
        restartInactivityTimer();
        if (deadline) {
            const Clock::Duration left = std::max(Clock::Duration::zero(), *deadline - _clock.now());
            _deadline = _clock.oneShot(left, [this] {
                if (_finished) {
                    return;
                }
                _deadlinePassed = true;
                _reply->abort();
            });
        }
    }
}

NetworkReplyReader::~NetworkReplyReader()
{
    _inactivity.cancel();
    _deadline.cancel();
    for (const auto &connection : std::as_const(_connections)) {
        QObject::disconnect(connection);
    }
    if (!_reply->isFinished()) {
        _reply->abort();
    }
}

void NetworkReplyReader::wake()
{
    if (auto handle = std::exchange(_waiting, {})) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
}

void NetworkReplyReader::restartInactivityTimer()
{
    _inactivity = _clock.oneShot(_inactivityTimeout, [this] {
        if (_finished) {
            return;
        }
        _timedOut = true;
        // Emits finished, which wakes the reader.
        _reply->abort();
    });
}

QCoro::Task<bool> NetworkReplyReader::waitForHead()
{
    while (!_headArrived && !_finished) {
        Activity activity(*this);
        co_await activity;
    }
    co_return statusCode() != 0;
}

QCoro::Task<QByteArray> NetworkReplyReader::nextPiece()
{
    while (true) {
        if (_reply->bytesAvailable() > 0) {
            co_return _reply->read(pieceBytes);
        }
        if (_finished) {
            co_return QByteArray();
        }
        Activity activity(*this);
        co_await activity;
    }
}

QCoro::Task<void> NetworkReplyReader::drain(qint64 limit)
{
    qint64 dropped = 0;
    while (dropped <= limit) {
        const QByteArray piece = co_await nextPiece();
        if (piece.isEmpty()) {
            co_return;
        }
        dropped += piece.size();
    }
    abort();
}

void NetworkReplyReader::abort()
{
    if (!_reply->isFinished()) {
        _reply->abort();
    }
}

int NetworkReplyReader::statusCode() const
{
    return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

std::optional<qint64> NetworkReplyReader::contentLength() const
{
    const QVariant value = _reply->header(QNetworkRequest::ContentLengthHeader);
    if (!value.isValid()) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 length = value.toLongLong(&ok);
    return ok && length >= 0 ? std::optional<qint64>(length) : std::nullopt;
}

std::optional<QByteArray> NetworkReplyReader::header(const QByteArray &name) const
{
    if (!_reply->hasRawHeader(name)) {
        return std::nullopt;
    }
    return _reply->rawHeader(name);
}

QNetworkReply::NetworkError NetworkReplyReader::error() const
{
    return _reply->error();
}

QString NetworkReplyReader::errorString() const
{
    return _reply->errorString();
}

bool NetworkReplyReader::isFinished() const
{
    return _finished;
}

} // namespace qv::updrover::shared

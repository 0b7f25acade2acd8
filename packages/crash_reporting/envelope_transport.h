#pragma once

#include "packages/crash_reporting/dsn.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>

#include <memory>

QT_FORWARD_DECLARE_CLASS(QNetworkAccessManager)

namespace qv::crash {

enum class SendResult {
    Sent,     // the service took it
    Rejected, // the service refused it for good (malformed, unknown project): keeping it helps nobody
    Failed,   // not delivered (network, overload): worth another try at the next start
};

class EnvelopeTransport {
public:
    virtual ~EnvelopeTransport() = default;
    // Never throws. May complete after the transport object is gone.
    virtual QCoro::Task<SendResult> send(QByteArray envelope) = 0;
};

// POSTs envelopes to the address of the DSN with its authentication header.
class HttpEnvelopeTransport final : public EnvelopeTransport {
public:
    explicit HttpEnvelopeTransport(Dsn dsn);
    ~HttpEnvelopeTransport() override;

    QCoro::Task<SendResult> send(QByteArray envelope) override;

private:
    Dsn _dsn;
    // Shared with sends in flight, so a reply can still arrive after the transport is gone.
    std::shared_ptr<QNetworkAccessManager> _network;
};

} // namespace qv::crash

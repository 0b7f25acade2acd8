#pragma once

#include "runtime/async/clock.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

class QNetworkAccessManager;

namespace qv::cloud {

class CloudClient;

struct RestResponse {
    int statusCode = 0;
    QByteArray body;
};

// The REST API of the configuration (authorisation "AWS_IAM"): requests signed with
// Signature Version 4 ("execute-api", the API's region) over the identity plugin's
// current federated credentials. Any HTTP status comes back as a response.
// Failures: InvalidStateError when the client is not configured or nothing is
// federated; NetworkException when there is no answer; ApiOperationException once the
// cloud client is gone.
class SignedRestClient {
public:
    // `clock` must outlive this object. `client` may go first: a call that comes after
    // that (a retry after a renewal, a call that waited for federation) fails plainly.
    SignedRestClient(CloudClient &client, Clock &clock);
    ~SignedRestClient();

    // `path` lies below the API's address ("/realtime/token").
    QCoro::Task<RestResponse> post(QString path, QByteArray body, QList<QPair<QByteArray, QByteArray>> headers);

private:
    CloudClient &_client;
    const std::weak_ptr<const bool> _clientAlive;
    Clock &_clock;
    std::shared_ptr<QNetworkAccessManager> _network;
};

} // namespace qv::cloud

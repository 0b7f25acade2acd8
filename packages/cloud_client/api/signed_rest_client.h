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
// federated; NetworkException when there is no answer.
class SignedRestClient {
public:
    SignedRestClient(CloudClient &client, Clock &clock);
    ~SignedRestClient();

    // `path` lies below the API's address ("/realtime/token").
    QCoro::Task<RestResponse> post(QString path, QByteArray body, QList<QPair<QByteArray, QByteArray>> headers);

private:
    CloudClient &_client;
    Clock &_clock;
    std::shared_ptr<QNetworkAccessManager> _network;
};

} // namespace qv::cloud

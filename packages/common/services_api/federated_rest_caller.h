#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace qv {

using RestHeaderList = QList<QPair<QByteArray, QByteArray>>;

// What the maker's REST API answered: any status comes back as an answer.
struct RestCallResponse {
    int statusCode = 0;
    QByteArray body;
};

// The one way the dictation engine reaches the maker's REST API: a POST that runs
// behind the identity-pool federation (credentials renewed when missing or about to
// expire) and goes out signed with those credentials. The app backs it by the
// identity repository's federated call around the cloud client's signed REST call.
//
// Failures: the cloud client's API exceptions (qv::cloud::ApiException and its
// network, operation and HTTP status kinds) for the request itself; the federation's
// own failures (no access token, identity pool refused) as they are.
class FederatedRestCaller {
public:
    virtual ~FederatedRestCaller() = default;

    // `path` lies below the REST API's address ("/realtime/token"); `headers` go out
    // as given, next to the signing headers.
    virtual QCoro::Task<RestCallResponse> post(QString path, QByteArray body, RestHeaderList headers) = 0;
};

} // namespace qv

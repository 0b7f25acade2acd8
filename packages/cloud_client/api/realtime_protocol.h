#pragma once

// The wire format of the GraphQL API's realtime subscription socket: where it lives,
// the authorisation it opens with, and the messages both sides send.
#include "packages/cloud_client/api/graphql_request.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>

namespace qv::cloud::realtime {

// The socket speaks this subprotocol.
inline constexpr QLatin1StringView kSubprotocol("graphql-ws");

// How long a connection may stay silent when the acknowledgement names no limit.
inline constexpr int kDefaultConnectionTimeoutMs = 300'000;

// The realtime endpoint of a GraphQL endpoint: the hosted service's "appsync-api" host
// becomes its "appsync-realtime-api" host; any other host serves it at the GraphQL
// path plus "/realtime". https becomes wss, http ws.
QUrl realtimeEndpoint(const QUrl &graphQLEndpoint);

// The "host" the authorisation names: the GraphQL endpoint's host, with its port when
// that is not the scheme's default.
QString apiHost(const QUrl &graphQLEndpoint);

// The authorisation object {"Authorization": token, "host": host}, as JSON text.
QByteArray authorizationJson(const QString &token, const QString &host);

// The URL the socket opens: the realtime endpoint with "header" (the authorisation,
// base64) and "payload" (an empty object, base64) as query parameters.
QUrl connectionUrl(const QUrl &graphQLEndpoint, const QString &token);

QByteArray connectionInitMessage();
// Registers a subscription: the document and variables as JSON text under "data", the
// authorisation under "extensions".
QByteArray startMessage(const QString &id, const GraphQLRequestBase &request, const QString &token, const QString &host);
QByteArray stopMessage(const QString &id);

// One message as it arrived; `type` is empty when the text is not a JSON object.
struct Message {
    QString type;
    QString id;
    std::shared_ptr<const Json> payload; // never null: an empty object when absent
};
Message parseMessage(const QByteArray &text);

// The acknowledgement's keep-alive limit, or kDefaultConnectionTimeoutMs.
int connectionTimeoutMs(const Message &ack);

// The messages of the errors a payload carries ({"errors": [...]}), in order.
std::vector<GraphQLResponseError> payloadErrors(const Json &payload);

} // namespace qv::cloud::realtime

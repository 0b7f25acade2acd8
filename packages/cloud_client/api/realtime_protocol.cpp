#include "packages/cloud_client/api/realtime_protocol.h"

#include "packages/cloud_client/api/graphql_api.h"
#include "runtime/core/json.h"

namespace qv::cloud::realtime {

QUrl realtimeEndpoint(const QUrl &graphQLEndpoint)
{
    QUrl url = graphQLEndpoint;
    url.setScheme(graphQLEndpoint.scheme() == u"http" ? QStringLiteral("ws") : QStringLiteral("wss"));
    url.setQuery(QString());
    url.setFragment(QString());
    const QString host = graphQLEndpoint.host();
    if (host.contains(u".appsync-api.")) {
        QString realtimeHost = host;
        realtimeHost.replace(QStringLiteral(".appsync-api."), QStringLiteral(".appsync-realtime-api."));
        url.setHost(realtimeHost);
    } else {
        QString path = graphQLEndpoint.path();
        while (path.endsWith(u'/')) {
            path.chop(1);
        }
        url.setPath(path + QStringLiteral("/realtime"));
    }
    return url;
}

QString apiHost(const QUrl &graphQLEndpoint)
{
    const int defaultPort = graphQLEndpoint.scheme() == u"http" ? 80 : 443;
    const int port = graphQLEndpoint.port(defaultPort);
    if (port == defaultPort) {
        return graphQLEndpoint.host();
    }
    return graphQLEndpoint.host() + QLatin1Char(':') + QString::number(port);
}

QByteArray authorizationJson(const QString &token, const QString &host)
{
    const Json authorization{{"Authorization", toStd(token)}, {"host", toStd(host)}};
    return QByteArray::fromStdString(authorization.dump());
}

QUrl connectionUrl(const QUrl &graphQLEndpoint, const QString &token)
{
    QUrl url = realtimeEndpoint(graphQLEndpoint);
    const QByteArray header = authorizationJson(token, apiHost(graphQLEndpoint)).toBase64();
    // "e30=" is "{}": the connection itself carries no payload.
    url.setQuery(QStringLiteral("header=") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(header)))
                     + QStringLiteral("&payload=e30="),
                 QUrl::StrictMode);
    return url;
}

QByteArray connectionInitMessage()
{
    return QByteArrayLiteral(R"({"type":"connection_init"})");
}

QByteArray startMessage(const QString &id, const GraphQLRequestBase &request, const QString &token, const QString &host)
{
    const Json data{{"query", toStd(request.document())}, {"variables", request.variables()}};
    const Json message{
        {"id", toStd(id)},
        {"payload",
         {{"data", data.dump()},
          {"extensions", {{"authorization", {{"Authorization", toStd(token)}, {"host", toStd(host)}}}}}}},
        {"type", "start"},
    };
    return QByteArray::fromStdString(message.dump());
}

QByteArray stopMessage(const QString &id)
{
    const Json message{{"type", "stop"}, {"id", toStd(id)}};
    return QByteArray::fromStdString(message.dump());
}

Message parseMessage(const QByteArray &text)
{
    Message message;
    const Json parsed = Json::parse(text.toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        message.payload = std::make_shared<const Json>(Json::object());
        return message;
    }
    if (const auto type = parsed.find("type"); type != parsed.end() && type->is_string()) {
        message.type = fromStd(type->get<std::string>());
    }
    if (const auto id = parsed.find("id"); id != parsed.end() && id->is_string()) {
        message.id = fromStd(id->get<std::string>());
    }
    const auto payload = parsed.find("payload");
    message.payload = std::make_shared<const Json>(
        payload != parsed.end() && payload->is_object() ? *payload : Json::object());
    return message;
}

int connectionTimeoutMs(const Message &ack)
{
    const auto timeout = ack.payload->find("connectionTimeoutMs");
    if (timeout != ack.payload->end() && timeout->is_number_integer()) {
        const auto value = timeout->get<std::int64_t>();
        if (value > 0 && value <= std::numeric_limits<int>::max()) {
            return int(value);
        }
    }
    return kDefaultConnectionTimeoutMs;
}

std::vector<GraphQLResponseError> payloadErrors(const Json &payload)
{
    return readGraphQLAnswer(payload, QString()).errors;
}

} // namespace qv::cloud::realtime

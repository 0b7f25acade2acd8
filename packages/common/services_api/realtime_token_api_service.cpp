#include "packages/common/services_api/realtime_token_api_service.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/common/services_api/federated_rest_caller.h"
#include "packages/common/utils/json_syntax_error.h"
#include "packages/common/utils/time_limit.h"
#include "runtime/core/json.h"

#include <QDebug>
#include <QUrl>

namespace qv {

namespace {

const QString kRetryOrContactSupport =
    QStringLiteral("Please try again or contact support if the problem persists.");
const QString kCheckNetwork = QStringLiteral("Please check your network connection and try again.");
const QString kTryLater = QStringLiteral("Please try again later.");

QString hostForLog(const QString &wsUrl)
{
    const QUrl url(wsUrl, QUrl::StrictMode);
    return url.isValid() ? url.host() : QStringLiteral("<invalid_url>");
}

} // namespace

RealtimeTokenApiService::RealtimeTokenApiService(std::shared_ptr<FederatedRestCaller> api,
                                                 std::shared_ptr<Clock> clock)
    : _api(std::move(api)), _clock(std::move(clock))
{
}

QCoro::Task<EphemeralToken> RealtimeTokenApiService::fetchEphemeralToken() const
{
    // The service may be gone when the request answers: the frame keeps what it needs.
    const std::shared_ptr<FederatedRestCaller> api = _api;
    const std::shared_ptr<Clock> clock = _clock;
    const Clock::TimePoint started = clock->now();

    RestCallResponse response;
    try {
        QString path = QString::fromLatin1(kPath);
        QByteArray noBody;
        RestHeaderList noHeaders;
        response = co_await withTimeLimit(api->post(std::move(path), std::move(noBody), std::move(noHeaders)),
                                          *clock, kTimeLimit);
    } catch (const cloud::ApiException &failure) {
        const QString underlying = QString::fromUtf8(failure.what());
        throw cloud::ApiOperationException(QStringLiteral("Failed to request realtime token: ") + underlying,
                                           kCheckNetwork, underlying);
    } catch (const TimeLimitExceeded &failure) {
        const QString underlying = QString::fromUtf8(failure.what());
        throw cloud::ApiOperationException(QStringLiteral("Failed to request realtime token: ") + underlying,
                                           kCheckNetwork, underlying);
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started);
    qInfo().noquote() << QStringLiteral("[RealtimeTokenApiService] POST %1 completed status=%2 elapsedMs=%3")
                             .arg(QLatin1StringView(kPath))
                             .arg(response.statusCode)
                             .arg(elapsed.count());

    if (response.statusCode != 200) {
        throw cloud::ApiOperationException(
            QStringLiteral("Realtime token request failed with status %1").arg(response.statusCode),
            kRetryOrContactSupport);
    }

    Json body;
    try {
        body = Json::parse(response.body.toStdString());
    } catch (const Json::parse_error &failure) {
        const QString syntax = jsonSyntaxErrorText(failure);
        throw cloud::ApiOperationException(QStringLiteral("Failed to parse realtime token response: ") + syntax,
                                           kTryLater, syntax);
    }
    EphemeralToken token = EphemeralToken::fromJson(body);

    // The host and the length say enough to diagnose; the token itself is never written.
    qInfo().noquote() << QStringLiteral("[RealtimeTokenApiService] Ephemeral token parsed wsHost=%1 tokenLen=%2")
                             .arg(hostForLog(token.wsUrl))
                             .arg(token.token.size());
    co_return token;
}

} // namespace qv

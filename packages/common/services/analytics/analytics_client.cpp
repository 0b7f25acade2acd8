#include "packages/common/services/analytics/analytics_client.h"

#include "runtime/async/spawn.h"
#include "runtime/core/error_reporter.h"
#include "runtime/core/private_file.h"
#include "runtime/core/json.h"

#include <qcoro/qcoronetworkreply.h>

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QUuid>
#include <QtDebug>

#include <deque>

namespace qv {

namespace {

constexpr int kTransferTimeoutMs = 30'000;

QString requireText(const Json &document, const char *key, bool required)
{
    if (!document.contains(key) || !document[key].is_string() || document[key].get<std::string>().empty()) {
        if (required) {
            throw AnalyticsError(std::string("The analytics options lack \"") + key + "\".");
        }
        return {};
    }
    return fromStd(document[key].get<std::string>());
}

QString loadInstanceId(const QString &file)
{
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f]{32}$"));
    if (!file.isEmpty()) {
        QFile existing(file);
        if (existing.open(QIODevice::ReadOnly)) {
            const QString id = QString::fromLatin1(existing.readAll()).trimmed();
            if (idPattern.match(id).hasMatch()) {
                return id;
            }
        }
    }
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    if (!file.isEmpty()) {
        try {
            writePrivateFile(file, id.toLatin1());
        } catch (const PrivateFileError &error) {
            qWarning("[Analytics] The instance id is not kept: %s", error.what());
        }
    }
    return id;
}

Json parametersJson(const AnalyticsParameters &parameters)
{
    Json params = Json::object();
    for (const auto &[name, value] : parameters) {
        std::visit(
            [&](const auto &v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, QString>) {
                    params[toStd(name)] = toStd(v);
                } else {
                    params[toStd(name)] = v;
                }
            },
            value);
    }
    return params;
}

qint64 epochMicros(std::chrono::system_clock::time_point instant)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
}

} // namespace

AnalyticsPlatformOptions AnalyticsPlatformOptions::parse(const QByteArray &json)
{
    const Json document = Json::parse(json.cbegin(), json.cend(), nullptr, false);
    if (!document.is_object()) {
        throw AnalyticsError("The analytics options are not a JSON object.");
    }
    AnalyticsPlatformOptions options;
    options.apiKey = requireText(document, "apiKey", true);
    options.appId = requireText(document, "appId", true);
    options.messagingSenderId = requireText(document, "messagingSenderId", true);
    options.projectId = requireText(document, "projectId", true);
    options.storageBucket = requireText(document, "storageBucket", false);
    options.bundleId = requireText(document, "bundleId", false);
    const QString endpoint = requireText(document, "collectionEndpoint", false);
    if (!endpoint.isEmpty()) {
        options.collectionEndpoint = QUrl(endpoint, QUrl::StrictMode);
        const QString scheme = options.collectionEndpoint.scheme();
        if (!options.collectionEndpoint.isValid() || (scheme != u"https" && scheme != u"http")) {
            throw AnalyticsError("The analytics collection endpoint is not an http(s) address.");
        }
    }
    return options;
}

// What uploads need after they suspend; shared with uploads in flight.
struct AnalyticsClient::State {
    std::optional<AnalyticsPlatformOptions> options;
    bool analyticsEnabled = true;
    bool crashlyticsEnabled = true;
    QString instanceId;
    std::optional<QString> userId;
    std::deque<Json> queue;
    bool uploading = false;
    std::shared_ptr<QNetworkAccessManager> network = std::make_shared<QNetworkAccessManager>();
};

AnalyticsClient::AnalyticsClient(Clock &clock, QString instanceIdFile)
    : _clock(clock), _instanceIdFile(std::move(instanceIdFile)), _state(std::make_shared<State>())
{
}

AnalyticsClient::~AnalyticsClient() = default;

bool AnalyticsClient::isInitialized() const
{
    return _state->options.has_value();
}

std::size_t AnalyticsClient::queuedEvents() const
{
    return _state->queue.size();
}

const QString &AnalyticsClient::appInstanceId() const
{
    return _state->instanceId;
}

QCoro::Task<void> AnalyticsClient::initializeApp(AnalyticsPlatformOptions options)
{
    if (options.appId.isEmpty() || options.projectId.isEmpty() || options.apiKey.isEmpty()) {
        throw AnalyticsError("The analytics platform needs an app id, a project id and an API key.");
    }
    if (_state->instanceId.isEmpty()) {
        _state->instanceId = loadInstanceId(_instanceIdFile);
    }
    _state->options = std::move(options);
    co_return;
}

QCoro::Task<void> AnalyticsClient::setAnalyticsCollectionEnabled(bool enabled)
{
    _state->analyticsEnabled = enabled;
    co_return;
}

QCoro::Task<void> AnalyticsClient::setCrashlyticsCollectionEnabled(bool enabled)
{
    _state->crashlyticsEnabled = enabled;
    co_return;
}

QCoro::Task<void> AnalyticsClient::logEvent(QString name, std::optional<AnalyticsParameters> parameters)
{
    if (!isInitialized()) {
        throw AnalyticsError("The analytics platform is not initialised.");
    }
    static const QRegularExpression namePattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{0,39}$"));
    if (!namePattern.match(name).hasMatch()) {
        throw AnalyticsError("The analytics event name \"" + name.toStdString() + "\" is not valid.");
    }
    const AnalyticsParameters none;
    const AnalyticsParameters &values = parameters ? *parameters : none;
    qInfo().noquote() << QStringLiteral("[Analytics] %1 {%2}").arg(name, describeParameters(values));
    if (_state->analyticsEnabled) {
        enqueue(std::move(name), values);
    }
    co_return;
}

QCoro::Task<void> AnalyticsClient::setUserId(std::optional<QString> userId)
{
    _state->userId = std::move(userId);
    co_return;
}

QCoro::Task<void> AnalyticsClient::recordError(std::exception_ptr error, crash::StackTrace stackTrace, bool fatal,
                                               QString context)
{
    if (!isInitialized()) {
        throw AnalyticsError("The analytics platform is not initialised.");
    }
    qWarning().noquote() << QStringLiteral("[CrashCollection] %1%2%3\n%4")
                                .arg(fatal ? QStringLiteral("Fatal: ") : QString(),
                                     context.isEmpty() ? QString() : context + QStringLiteral(": "),
                                     describeError(error), stackTrace.toText());
    if (_state->crashlyticsEnabled) {
        const qint64 millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(_clock.now().time_since_epoch()).count();
        enqueue(QStringLiteral("app_exception"), {{QStringLiteral("fatal"), qint64(fatal ? 1 : 0)},
                                                  {QStringLiteral("timestamp"), millis}});
    }
    co_return;
}

void AnalyticsClient::enqueue(QString name, const AnalyticsParameters &parameters)
{
    if (_state->options->collectionEndpoint.isEmpty()) {
        return;
    }
    if (_state->queue.size() >= kMaxQueued) {
        // The oldest events go first, unless they are on their way out right now.
        if (_state->uploading) {
            qWarning("[Analytics] The upload queue is full; the event is given up.");
            return;
        }
        _state->queue.pop_front();
        qWarning("[Analytics] The upload queue is full; the oldest event is given up.");
    }
    Json event{{"name", toStd(name)}, {"params", parametersJson(parameters)}, {"timestamp_micros", epochMicros(_clock.now())}};
    _state->queue.push_back(std::move(event));
    if (_state->queue.size() >= kMaxBatch) {
        _uploadTimer.cancel();
        spawn(upload(_state), std::weak_ptr<ErrorReporter>(), QStringLiteral("AnalyticsClient"));
    } else {
        scheduleUpload();
    }
}

void AnalyticsClient::scheduleUpload()
{
    if (_uploadTimer.isActive()) {
        return;
    }
    std::weak_ptr<State> state = _state;
    _uploadTimer = _clock.oneShot(kUploadDelay, [state] {
        if (const auto alive = state.lock()) {
            spawn(upload(alive), std::weak_ptr<ErrorReporter>(), QStringLiteral("AnalyticsClient"));
        }
    });
}

QCoro::Task<void> AnalyticsClient::flush()
{
    _uploadTimer.cancel();
    co_await upload(_state);
}

QCoro::Task<void> AnalyticsClient::upload(std::shared_ptr<State> state)
{
    if (state->uploading || !state->options || state->options->collectionEndpoint.isEmpty()) {
        co_return;
    }
    state->uploading = true;
    try {
        while (!state->queue.empty()) {
            const std::size_t count = std::min(state->queue.size(), kMaxBatch);
            Json events = Json::array();
            for (std::size_t i = 0; i < count; ++i) {
                events.push_back(state->queue[i]);
            }
            Json body{{"app_instance_id", toStd(state->instanceId)}};
            if (state->userId) {
                body["user_id"] = toStd(*state->userId);
            }
            body["events"] = std::move(events);

            QUrl url = state->options->collectionEndpoint;
            QUrlQuery query(url);
            query.addQueryItem(QStringLiteral("firebase_app_id"), state->options->appId);
            url.setQuery(query);
            QNetworkRequest request(url);
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
            request.setTransferTimeout(kTransferTimeoutMs);
            std::unique_ptr<QNetworkReply> reply(state->network->post(request, QByteArray::fromStdString(body.dump())));
            co_await reply.get();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const bool taken = status >= 200 && status < 300;
            // A batch refused as malformed will never be taken: give it up rather than block the queue.
            const bool refused = status >= 400 && status < 500 && status != 408 && status != 429;
            if (!taken && !refused) {
                qWarning("[Analytics] Upload failed (HTTP status %d); the events wait for the next upload.", status);
                break;
            }
            if (refused) {
                qWarning("[Analytics] The endpoint refused %zu events with HTTP status %d.", count, status);
            }
            // Only this batch leaves: events logged meanwhile were added behind it.
            const std::size_t done = std::min(count, state->queue.size());
            state->queue.erase(state->queue.begin(), state->queue.begin() + std::ptrdiff_t(done));
        }
    } catch (...) {
        qWarning("[Analytics] Upload failed: %s", qUtf8Printable(describeError(std::current_exception())));
    }
    state->uploading = false;
}

} // namespace qv

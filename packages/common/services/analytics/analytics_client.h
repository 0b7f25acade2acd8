#pragma once

#include "packages/common/services/analytics/analytics_value.h"
#include "packages/crash_reporting/stack_trace.h"
#include "runtime/async/clock.h"
#include "runtime/core/error.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace qv {

class AnalyticsError : public Error {
public:
    using Error::Error;
};

// The deployment's analytics project. Only public client identifiers belong here.
struct AnalyticsPlatformOptions {
    QString apiKey;
    QString appId;
    QString messagingSenderId;
    QString projectId;
    QString storageBucket;
    QString bundleId;
    // Where batches of events go; without one they only reach the developer log.
    QUrl collectionEndpoint;

    // AnalyticsError for a document without the identifiers or with an endpoint that is not http(s).
    static AnalyticsPlatformOptions parse(const QByteArray &json);
};

// Our analytics platform: usage events and crash collection. Every event goes to the
// developer log; when the deployment names a collection endpoint, events also go there
// in batches (at most 25 per request, at the latest 10 seconds after the first waits).
// A batch the endpoint did not take stays queued for the next upload; the queue keeps
// at most 500 events and gives up the oldest first.
class AnalyticsClient {
public:
    static constexpr std::size_t kMaxBatch = 25;
    static constexpr std::size_t kMaxQueued = 500;
    static constexpr std::chrono::seconds kUploadDelay{10};

    // `instanceIdFile` keeps this installation's random id (a fresh id per run when
    // empty); it is read or written when the app is initialised.
    AnalyticsClient(Clock &clock, QString instanceIdFile);
    ~AnalyticsClient();

    // Once per process; AnalyticsError for options without identifiers.
    QCoro::Task<void> initializeApp(AnalyticsPlatformOptions options);
    QCoro::Task<void> setAnalyticsCollectionEnabled(bool enabled);
    QCoro::Task<void> setCrashlyticsCollectionEnabled(bool enabled);

    // AnalyticsError before initializeApp or for a name that is not 1 to 40 letters,
    // digits and underscores starting with a letter.
    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters> parameters);
    QCoro::Task<void> setUserId(std::optional<QString> userId);

    // Crash collection: writes the failure to the developer log and, with collection
    // on, queues an "app_exception" event with the fatal flag.
    QCoro::Task<void> recordError(std::exception_ptr error, crash::StackTrace stackTrace, bool fatal,
                                  QString context = {});

    // Uploads what is queued now; completes when the endpoint answered.
    QCoro::Task<void> flush();

    bool isInitialized() const;
    std::size_t queuedEvents() const;
    const QString &appInstanceId() const;

private:
    struct State;

    void enqueue(QString name, const AnalyticsParameters &parameters);
    void scheduleUpload();
    static QCoro::Task<void> upload(std::shared_ptr<State> state);

    Clock &_clock;
    QString _instanceIdFile;
    std::shared_ptr<State> _state;
    Timer _uploadTimer;
};

} // namespace qv

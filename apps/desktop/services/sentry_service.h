#pragma once

#include "packages/crash_reporting/crash_reporting_client.h"
#include "packages/crash_reporting/replay_recorder.h"
#include "packages/crash_reporting/uncaught_error_hooks.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qv {

class Clock;

// The deployment's crash-reporting address and the environment name; both UI
// instances use the same pair.
struct SentryRuntimeConfig {
    QString dsn;
    QString environment = QStringLiteral("prd");
};

// The one facade over the crash-reporting client in a UI instance, and the instance's
// ErrorReporter: every caught failure, every failure of an unawaited task and every
// state-holder error ends up here. It starts the client, filters events before they
// are sent (one ignore rule and a 300-second suppression of repeats) and sets or
// clears the signed-in user.
class SentryService final : public ErrorReporter,
                            public crash::Tracer,
                            public std::enable_shared_from_this<SentryService> {
public:
    using Runner = std::function<QCoro::Task<void>()>;
    using TransportFactory = std::function<std::shared_ptr<crash::EnvelopeTransport>(const crash::Dsn &)>;

    // Repeats of an error within this span after it was sent are dropped.
    static constexpr std::chrono::seconds kRepeatWindow{300};
    // The share of sessions whose performance traces are sent, decided at the start.
    static constexpr double kTracesSampleRate = 0.05;
    // Session replay of the main instance: recorded only to go with an error (every
    // error takes it); no replay of a session is sent on its own.
    static constexpr double kReplayOnErrorSampleRate = 1.0;

    // `outboxDirectory` keeps reports until the service took them (none when empty);
    // `release` names the app version in every event. Without a transport factory,
    // events go over HTTP to the DSN's address; without a sampler, a randomly seeded one
    // at kTracesSampleRate decides on traces.
    SentryService(Clock &clock, crash::UncaughtErrorHooks &hooks, QString outboxDirectory, QString release,
                  TransportFactory transports = {}, std::shared_ptr<crash::TraceSampler> traceSampler = {});
    ~SentryService() override;

    // Main instance: starts the client (this instance also catches fatal crashes and
    // sends what earlier runs left), then awaits `appRunner`, whose failure propagates.
    QCoro::Task<void> initialize(Runner appRunner, SentryRuntimeConfig config);
    // Indicator instance: starts the client without crash handling of its own, then
    // awaits `runIndicatorWindow`, whose failure propagates.
    QCoro::Task<void> initializeWindow(Runner runIndicatorWindow, SentryRuntimeConfig config);

    bool isStarted() const { return _client != nullptr; }

    // The window the main instance's session replay records (its dialogs with it); set
    // before initialize(). The indicator instance records nothing.
    void setReplayWindow(crash::ReplayRecorder::WindowProvider window);
    // The main instance's recorder while crash reporting runs with a replay window.
    crash::ReplayRecorder *replayRecorder() const { return _recorder.get(); }

    // Performance traces. The start of this instance, while its runner runs (null when
    // this session's traces are not sent).
    std::shared_ptr<crash::Transaction> startupTransaction() const { return _startup; }
    // A transaction starting now; null when this session's traces are not sent (or the
    // client has not started). Names are fixed texts, never the user's values.
    std::shared_ptr<crash::Transaction> startTransaction(const QString &name, const QString &op) override;
    // Ends the transaction with `status` and sends it without waiting; nothing for null.
    void finishTransaction(std::shared_ptr<crash::Transaction> transaction, const QString &status) override;

    // DSN, environment, the switches that stay off, and the before-send hook.
    void applyBaseOptions(crash::ClientOptions &options, const SentryRuntimeConfig &config);

    // ErrorReporter: writes the failure to the developer log under `origin` and sends it
    // with the stack of the reporting code, without waiting. Never throws.
    void captureHandledError(std::exception_ptr error, const QString &origin) override;
    // Sends the failure with `stackTrace` through the before-send hook; completes when
    // the service answered or the hook dropped it. Never fails.
    QCoro::Task<void> captureHandledError(std::exception_ptr error, crash::StackTrace stackTrace);
    // The same with tags on the event, not awaited (the state-holder observer's way).
    void captureTagged(std::exception_ptr error, crash::StackTrace stackTrace, std::map<QString, QString> tags);
    // A plain message event; never suppressed as a repeat.
    QCoro::Task<void> captureMessage(QString message);

    QCoro::Task<void> setUser(QString userId, std::optional<QString> email);
    QCoro::Task<void> clearUser();

    // Drops the errors of the GraphQL subscription socket that are raised when its state
    // machine gets events after it was closed.
    static bool isIgnored(const crash::CrashEvent &event);
    // Lets an error through at most once per 300 seconds (by type, text and stack).
    std::optional<crash::CrashEvent> dropRepeat(crash::CrashEvent event);

private:
    void start(SentryRuntimeConfig config, bool mainInstance);
    // Runs the instance's runner as its start transaction (the runner a span of it
    // unless `runnerSpan` is empty).
    QCoro::Task<void> runStartup(Runner runner, QString name, QString runnerSpan);
    std::optional<crash::CrashEvent> beforeSend(crash::CrashEvent event);

    Clock &_clock;
    crash::UncaughtErrorHooks &_hooks;
    QString _outboxDirectory;
    QString _release;
    TransportFactory _transports;
    std::shared_ptr<crash::TraceSampler> _traceSampler;
    crash::ReplayRecorder::WindowProvider _replayWindow;
    std::shared_ptr<crash::ReplayRecorder> _recorder;
    std::unique_ptr<crash::CrashReportingClient> _client;
    std::shared_ptr<crash::Transaction> _startup;
    // Error key -> when an event with it was last let through.
    std::map<QString, std::chrono::system_clock::time_point> _repeats;
};

} // namespace qv

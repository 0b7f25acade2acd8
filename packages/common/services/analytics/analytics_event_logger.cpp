#include "packages/common/services/analytics/analytics_event_logger.h"

#include "packages/crash_reporting/stack_trace.h"
#include "runtime/async/spawn.h"
#include "runtime/async/stream.h"

#include <QtDebug>

namespace qv {

namespace {

void logFailure(const QString &loggerName, std::exception_ptr error) noexcept
{
    try {
        qWarning().noquote() << QStringLiteral("[%1] Analytics logEvent failed: %2\n%3")
                                    .arg(loggerName, describeError(error), crash::StackTrace::current(1).toText());
    } catch (...) {
    }
}

QCoro::Task<void> sendAnalyticsEvent(std::shared_ptr<AnalyticsService> target, QString loggerName, QString eventName,
                                     std::optional<AnalyticsParameters> parameters)
{
    try {
        co_await target->logEvent(std::move(eventName), std::move(parameters));
    } catch (...) {
        logFailure(loggerName, std::current_exception());
    }
}

} // namespace

AnalyticsEventLogger::AnalyticsEventLogger(QString name, std::weak_ptr<AnalyticsService> service)
    : _name(std::move(name)), _service(std::move(service))
{
}

void AnalyticsEventLogger::logEvent(const QString &eventName) const noexcept
{
    send(eventName, std::nullopt);
}

void AnalyticsEventLogger::logEvent(const QString &eventName, const AnalyticsInput &parameters) const noexcept
{
    std::optional<AnalyticsParameters> cleaned;
    try {
        cleaned = sanitizeParameters(parameters);
    } catch (...) {
        logFailure(_name, std::current_exception());
        return;
    }
    send(eventName, std::move(cleaned));
}

void AnalyticsEventLogger::send(const QString &eventName, std::optional<AnalyticsParameters> parameters) const noexcept
{
    try {
        // The caller goes on before anything of the send happens: the send starts on a later
        // turn. Until then it is only a queued call, so a turn that never comes (the event
        // loop ends first, at quit) drops the event with the queue and leaves no task behind.
        detail::postLater([service = _service, loggerName = _name, eventName,
                           parameters = std::move(parameters)]() mutable {
            const std::shared_ptr<AnalyticsService> target = service.lock();
            if (!target) {
                logFailure(loggerName, std::make_exception_ptr(Error("The analytics service is gone.")));
                return;
            }
            // The task reports nowhere: it catches and logs every failure itself.
            spawn(sendAnalyticsEvent(target, loggerName, std::move(eventName), std::move(parameters)),
                  std::weak_ptr<ErrorReporter>(), loggerName);
        });
    } catch (...) {
        logFailure(_name, std::current_exception());
    }
}

} // namespace qv

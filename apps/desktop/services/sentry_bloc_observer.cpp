#include "apps/desktop/services/sentry_bloc_observer.h"

#include "apps/desktop/services/sentry_service.h"

namespace qv {

void SentryBlocObserver::onError(const QString &typeName, std::exception_ptr error)
{
    try {
        const std::shared_ptr<SentryService> sentry = _sentry.lock();
        if (!sentry) {
            qWarning().noquote() << QStringLiteral("[%1] %2").arg(typeName, describeError(error));
            return;
        }
        sentry->captureTagged(error, crash::StackTrace::current(1), {{QStringLiteral("bloc"), typeName}});
    } catch (...) {
        // The observer runs inside the failing holder: it must not add a failure of its own.
    }
}

} // namespace qv

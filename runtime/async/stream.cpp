#include "runtime/async/stream.h"

#include "runtime/core/error_reporter.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QtGlobal>

namespace qv::detail {

void postLater(std::function<void()> work)
{
    auto *application = QCoreApplication::instance();
    if (!application) {
        throw StateError("Later-turn delivery needs a running Qt application.");
    }
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

void logListenerFailure(std::exception_ptr error)
{
    qCritical("Stream listener failed: %s", qUtf8Printable(describeError(error)));
}

void logUnhandledStreamError(std::exception_ptr error)
{
    qWarning("Stream error without an error handler: %s", qUtf8Printable(describeError(error)));
}

} // namespace qv::detail

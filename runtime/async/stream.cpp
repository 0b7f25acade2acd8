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

void reportStreamFailure(const std::weak_ptr<ErrorReporter> &reporter, std::exception_ptr error,
                         StreamFailure kind) noexcept
{
    const char *what = kind == StreamFailure::Listener ? "Stream listener failed"
                       : kind == StreamFailure::Hook   ? "Stream listen/cancel hook failed"
                                                       : "Stream error without an error handler";
    const QString origin = kind == StreamFailure::Listener ? QStringLiteral("StreamListener")
                           : kind == StreamFailure::Hook   ? QStringLiteral("StreamController")
                                                           : QStringLiteral("Stream");
    if (const std::shared_ptr<ErrorReporter> target = reporter.lock()) {
        try {
            target->captureHandledError(error, origin);
            return;
        } catch (...) {
            qCritical("%s: %s (reporting it failed too: %s)", what, qUtf8Printable(describeError(error)),
                      qUtf8Printable(describeError(std::current_exception())));
            return;
        }
    }
    if (kind == StreamFailure::UnhandledError) {
        qWarning("%s: %s", what, qUtf8Printable(describeError(error)));
    } else {
        qCritical("%s: %s", what, qUtf8Printable(describeError(error)));
    }
}

} // namespace qv::detail

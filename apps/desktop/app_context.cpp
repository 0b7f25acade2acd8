#include "app_context.h"

#include <QDebug>

namespace qv {

void DeveloperLogReporter::captureHandledError(std::exception_ptr error, const QString &origin)
{
    qWarning().noquote() << QStringLiteral("[%1] %2").arg(origin, describeError(error));
}

AppContext::AppContext(UiInstance &instance)
    : _instance(instance)
    , _errors(std::make_unique<DeveloperLogReporter>())
{
}

AppContext::~AppContext() = default;

AppContext &AppContext::of(UiInstance &instance)
{
    auto *context = dynamic_cast<AppContext *>(instance.state());
    Q_ASSERT(context);
    return *context;
}

} // namespace qv

#include "main.h"

#include "apps/desktop/app_context.h"
#include "apps/desktop/entry_point.h"
#include "runtime/async/spawn.h"

#include <QPointer>

void quorvane_app_main(qv::UiInstance *instance)
{
    if (!instance) {
        return;
    }
    auto context = std::make_unique<qv::AppContext>(*instance);
    std::weak_ptr<qv::ErrorReporter> errors = context->errorsRef();
    instance->setState(std::move(context));
    qv::spawn(qv::runInstance(QPointer<qv::UiInstance>(instance)), std::move(errors), QStringLiteral("AppMain"));
}

#include "main.h"

#include "apps/desktop/app_context.h"

#include <QWidget>

namespace qv {

namespace {

// The instance's root view; the screens of later features grow below it.
QWidget *buildRootView(const QString &windowArgument)
{
    auto *root = new QWidget;
    root->setObjectName(windowArgument == QLatin1String("dictation-indicator") ? QStringLiteral("DictationIndicatorApp")
                                                                                : QStringLiteral("DesktopApp"));
    return root;
}

} // namespace

} // namespace qv

void quorvane_app_main(qv::UiInstance *instance)
{
    if (!instance) {
        return;
    }
    instance->setState(std::make_unique<qv::AppContext>(*instance));
    instance->setRootView(qv::buildRootView(instance->windowArgument()));
}

#include "qt_workspace.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace qv::platform {

QtWorkspace::QtWorkspace(QObject *parent)
    : QObject(parent)
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            _activations.add({currentApplication()});
        }
    });
}

RunningApplication QtWorkspace::currentApplication() const
{
    return {QCoreApplication::applicationPid(), QCoreApplication::applicationName()};
}

std::optional<RunningApplication> QtWorkspace::frontmostApplication() const
{
    if (QGuiApplication::applicationState() == Qt::ApplicationActive) {
        return currentApplication();
    }
    return std::nullopt;
}

} // namespace qv::platform

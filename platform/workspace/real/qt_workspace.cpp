#include "qt_workspace.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace qv::platform {

QtWorkspace::QtWorkspace(QObject *parent)
    : QObject(parent)
    , _active(QGuiApplication::applicationState() == Qt::ApplicationActive)
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        const bool active = state == Qt::ApplicationActive;
        if (active != _active) {
            _active = active;
            _ownActivation.add(active);
        }
        if (active) {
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

/*
 * Shows one of three things depending on the permission state: an empty placeholder until the
 * first check ends, the permissions view while something is missing, and the guarded child once
 * all is granted. States from the cubit arrive in follow(), which closes dialogs when a grant is
 * lost, and then go to show(), which swaps the content.
 */
#include "apps/desktop/features/permissions/view/permissions_gate.h"

#include "apps/desktop/features/permissions/repository/permissions_repository.h"
#include "apps/desktop/features/permissions/view/permissions_view.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "runtime/async/spawn.h"
#include "runtime/core/error_reporter.h"

#include <QDialog>
#include <QPointer>

namespace qv {

namespace {
const QString kOrigin = QStringLiteral("PermissionsGate");
}

PermissionsGate::PermissionsGate(Parts parts, BuildView child, QWidget *parent)
    : PermissionsGate(std::make_shared<PermissionsCubit>(std::make_shared<PermissionsRepository>(parts.service),
                                                         *parts.clock, parts.observer),
                      parts.errors, std::move(child), parent)
{
}

PermissionsGate::PermissionsGate(std::shared_ptr<PermissionsCubit> cubit, std::weak_ptr<ErrorReporter> errors,
                                 BuildView child, QWidget *parent)
    : ProviderScope({provide<PermissionsCubit>([cubit](ProviderScope &) { return cubit; })}, parent),
      _child(std::move(child)), _errors(std::move(errors)), _cubit(std::move(cubit))
{
    setObjectName(QStringLiteral("PermissionsGate"));
    show(_cubit->state());
    // Listening starts before initialize(), so the first result cannot be missed.
    _states = _cubit->stream().listen([this](const PermissionsState &state) { follow(state); });
    spawn(_cubit->initialize(), _errors, QStringLiteral("PermissionsCubit"));
}

PermissionsGate::~PermissionsGate()
{
    // Cancelled first, so that no state reaches follow() while the gate is being taken apart.
    _states.cancel();
    // What lies inside goes before the holder that let it in.
    setContent(nullptr);
    spawn(detail::closeKeeping(_cubit), _errors, QStringLiteral("PermissionsCubit"));
}

void PermissionsGate::closeOpenDialogs(QWidget *window)
{
    if (!window) {
        return;
    }
    const QList<QDialog *> dialogs = window->findChildren<QDialog *>();
    // Guarded pointers, because closing one dialog may destroy another in the list; such an entry
    // turns null and is skipped.
    QList<QPointer<QDialog>> open;
    for (QDialog *dialog : dialogs) {
        if (dialog->isVisible()) {
            open << dialog;
        }
    }
    // Topmost first, as pages are left.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if (QPointer<QDialog> dialog = *it) {
            // Read before reject(), after which the dialog may no longer exist.
            const bool deleteOnClose = dialog->testAttribute(Qt::WA_DeleteOnClose);
            dialog->reject();
            // Now rather than on a later turn: the dialog borrows holders from the tree
            // that is about to go.
            if (dialog && deleteOnClose) {
                delete dialog.data();
            }
        }
    }
}

void PermissionsGate::follow(const PermissionsState &state)
{
    const bool allGranted = state.allGranted();
    // Only the step from granted to not granted closes dialogs, and it must happen before show()
    // destroys the child tree.
    if (_allGranted && !allGranted) {
        closeOpenDialogs(window());
    }
    _allGranted = allGranted;
    show(state);
}

void PermissionsGate::show(const PermissionsState &state)
{
    const Shown next = !state.missing ? Shown::nothing : state.allGranted() ? Shown::child : Shown::permissions;
    // Going from two missing permissions to one keeps the same view. If an earlier build failed
    // there is no content, so the next state tries again.
    if (next == _shown && content()) {
        return;
    }
    _shown = next;
    // The old view, and with it the tree inside, goes before the next one is built.
    setContent(nullptr);
    QWidget *view = nullptr;
    try {
        switch (next) {
        case Shown::nothing:
            view = new QWidget(this);
            view->setObjectName(QStringLiteral("PermissionsPending"));
            break;
        case Shown::permissions:
            view = new PermissionsView(*_cubit, _errors, this);
            break;
        case Shown::child:
            view = _child(this);
            break;
        }
    } catch (...) {
        // The view stays null when building it throws, leaving the gate empty instead of passing
        // the exception to the stream.
        reportHandledError(_errors, std::current_exception(), kOrigin);
    }
    setContent(view);
    if (view) {
        focusFirstControl(view);
    }
}

} // namespace qv

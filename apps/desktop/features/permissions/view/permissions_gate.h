#pragma once

#include "apps/desktop/features/permissions/bloc/permissions_cubit.h"
#include "packages/common/widgets/provider_scope.h"
#include "runtime/async/stream.h"

#include <functional>
#include <memory>

namespace qv {

class Clock;
class CubitObserver;
class ErrorReporter;
class PermissionsService;

// Stands around everything of the signed-in user: shows it only while every required
// permission is granted, the permissions screen while one is missing, and nothing until
// the first check has answered. When a permission is lost it closes the open dialogs and
// removes what it stood around, with every object in it.
class PermissionsGate : public ProviderScope {
    Q_OBJECT

public:
    using BuildView = std::function<QWidget *(QWidget *parent)>;

    enum class Shown { nothing, permissions, child };

    // What the gate is made of; the pointers must outlive it.
    struct Parts {
        std::shared_ptr<PermissionsService> service;
        Clock *clock = nullptr;
        CubitObserver *observer = nullptr;
        std::weak_ptr<ErrorReporter> errors;
    };

    // Starts checking at once; provides its state holder to what lies inside.
    PermissionsGate(Parts parts, BuildView child, QWidget *parent);
    ~PermissionsGate() override;

    PermissionsCubit &cubit() const { return *_cubit; }
    Shown shown() const { return _shown; }

    // Closes every dialog open over `window`, the way leaving for the first page would.
    static void closeOpenDialogs(QWidget *window);

private:
    PermissionsGate(std::shared_ptr<PermissionsCubit> cubit, std::weak_ptr<ErrorReporter> errors, BuildView child,
                    QWidget *parent);

    void follow(const PermissionsState &state);
    void show(const PermissionsState &state);

    BuildView _child;
    std::weak_ptr<ErrorReporter> _errors;
    std::shared_ptr<PermissionsCubit> _cubit;
    StreamSubscription _states;
    Shown _shown = Shown::nothing;
    bool _allGranted = false;
};

} // namespace qv

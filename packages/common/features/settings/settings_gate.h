#pragma once

#include "packages/common/features/settings/legacy_preferences.h"
#include "runtime/async/async_command_status.h"
#include "runtime/async/stream.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class Clock;
class CubitObserver;
class ErrorReporter;
class PushToTalkShortcutService;
class SettingsGateCubit;

// Shows a spinner page until the user's settings are loaded (the legacy local settings
// moved and the stored shortcut put into force), then what lies inside it; when they
// cannot be loaded, a page that says so with "retry" and "sign out" (through the
// AuthenticationCubit of the scope above). Made below the per-session repositories, it is
// the first to read the user-settings repository.
class SettingsGate : public QWidget {
    Q_OBJECT

public:
    using BuildView = std::function<QWidget *(QWidget *parent)>;

    // What the gate needs besides the repository it reads from the scopes above.
    // The pointers must outlive the gate.
    struct Parts {
        PushToTalkShortcutService *shortcuts = nullptr;
        OpenPreferences preferences;
        Clock *clock = nullptr;
        CubitObserver *observer = nullptr;
        std::weak_ptr<ErrorReporter> errors;
        // The page shown while the settings load.
        BuildView waitingView;
    };

    // Starts loading at once. `parent` must be in place: the repository is read from it.
    SettingsGate(Parts parts, BuildView child, QWidget *parent);
    ~SettingsGate() override;

    SettingsGateCubit &cubit() const { return *_cubit; }
    // The waiting page, the failure page or the child, whichever is shown.
    QWidget *current() const { return _current; }

private:
    void show(AsyncCommandStatus status);
    QWidget *failedView();

    BuildView _child;
    BuildView _waitingView;
    std::weak_ptr<ErrorReporter> _errors;
    std::shared_ptr<SettingsGateCubit> _cubit;
    StreamSubscription _states;
    QWidget *_current = nullptr;
    std::optional<AsyncCommandStatus> _shown;
};

} // namespace qv

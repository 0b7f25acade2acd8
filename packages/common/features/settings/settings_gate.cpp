#include "packages/common/features/settings/settings_gate.h"

#include "packages/common/features/settings/settings_gate_cubit.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/provider_scope.h"
#include "runtime/async/spawn.h"

#include <QVBoxLayout>

namespace qv {

namespace {
const QString kGateOrigin = QStringLiteral("SettingsGate");
}

SettingsGate::SettingsGate(Parts parts, BuildView child, QWidget *parent)
    : QWidget(parent), _child(std::move(child)), _waitingView(std::move(parts.waitingView)), _errors(parts.errors)
{
    setObjectName(QStringLiteral("SettingsGate"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto &repository = ProviderScope::read<UserSettingsRepository>(this);
    _cubit = std::make_shared<SettingsGateCubit>(repository.shared_from_this(), *parts.shortcuts,
                                                 std::move(parts.preferences), *parts.clock, parts.observer);
    show(false);
    _states = _cubit->stream().listen([this](const SettingsGateState &state) {
        show(state.status == AsyncCommandStatus::completed);
    });
    spawn(_cubit->load(), _errors, QStringLiteral("SettingsGateCubit"));
}

SettingsGate::~SettingsGate()
{
    _states.cancel();
    // What lies inside goes before the holder that let it in.
    delete _current;
    _current = nullptr;
    spawn(detail::closeKeeping(_cubit), _errors, QStringLiteral("SettingsGateCubit"));
}

void SettingsGate::show(bool ready)
{
    if (_current && ready == _ready) {
        return;
    }
    _ready = ready;
    delete _current;
    _current = nullptr;
    QWidget *view = nullptr;
    try {
        view = ready ? _child(this) : (_waitingView ? _waitingView(this) : new QWidget(this));
    } catch (...) {
        reportHandledError(_errors, std::current_exception(), kGateOrigin);
    }
    if (view) {
        view->setParent(this);
        layout()->addWidget(view);
        view->show();
        _current = view;
        focusFirstControl(view);
    }
}

} // namespace qv

#include "packages/common/features/settings/settings_gate.h"

#include "packages/common/features/authentication/bloc/authentication_cubit.h"
#include "packages/common/features/settings/settings_gate_cubit.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"
#include "runtime/async/spawn.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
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
    show(_cubit->state().status);
    _states = _cubit->stream().listen([this](const SettingsGateState &state) { show(state.status); });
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

void SettingsGate::show(AsyncCommandStatus status)
{
    if (status == AsyncCommandStatus::initial) {
        status = AsyncCommandStatus::running;
    }
    if (_current && _shown == status) {
        return;
    }
    _shown = status;
    delete _current;
    _current = nullptr;
    QWidget *view = nullptr;
    try {
        switch (status) {
        case AsyncCommandStatus::completed:
            view = _child(this);
            break;
        case AsyncCommandStatus::error:
            view = failedView();
            break;
        default:
            view = _waitingView ? _waitingView(this) : new QWidget(this);
            break;
        }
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

QWidget *SettingsGate::failedView()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("SettingsGateFailed"));
    const ThemeDataContainer &theme = themeOf(this);
    auto *icon = new QLabel(page);
    showIcon(*icon, IconName::error, theme.colorScheme.error, 32);
    auto *message = new QLabel(page);
    message->setObjectName(QStringLiteral("SettingsGateMessage"));
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    // A readable measure; a wrapped label placed by its hint alone would get a sliver.
    message->setFixedWidth(480);
    applyTextStyle(message, theme.typography[TextSlot::bodyMedium]);
    auto *retry = new QPushButton(page);
    retry->setObjectName(QStringLiteral("SettingsGateRetryButton"));
    setButtonVariant(retry, ButtonVariant::outlined);
    auto *signOut = new QPushButton(page);
    signOut->setObjectName(QStringLiteral("SettingsGateSignOutButton"));
    setButtonVariant(signOut, ButtonVariant::text);
    followTexts(page, [message, retry, signOut] {
        const Translations &t = textsAt(message);
        message->setText(t.desktop().settingsLoadFailed());
        retry->setText(t.app().retry().message());
        signOut->setText(t.app().auth().signOut().button());
    });
    const std::shared_ptr<SettingsGateCubit> cubit = _cubit;
    const std::weak_ptr<ErrorReporter> errors = _errors;
    connect(retry, &QPushButton::clicked, page, [cubit, errors] { spawn(cubit->retry(), errors, kGateOrigin); });
    connect(signOut, &QPushButton::clicked, page, [signOut] {
        // The holder reports its own failures and lives as long as the main window.
        AuthenticationCubit &authentication = ProviderScope::read<AuthenticationCubit>(signOut);
        spawn(authentication.logout(), std::weak_ptr<ErrorReporter>(), kGateOrigin);
    });

    auto *layout = new QVBoxLayout(page);
    layout->addStretch();
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    // Centred by stretches: an aligned item would not be given the height its lines need.
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(message);
    row->addStretch();
    layout->addLayout(row);
    layout->addSpacing(16);
    layout->addWidget(retry, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    layout->addWidget(signOut, 0, Qt::AlignHCenter);
    layout->addStretch();
    return page;
}

} // namespace qv

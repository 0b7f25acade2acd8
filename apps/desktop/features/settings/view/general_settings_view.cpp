#include "apps/desktop/features/settings/view/general_settings_view.h"

#include "apps/desktop/features/microphone/microphone_cubit.h"
#include "apps/desktop/features/microphone/microphone_dropdown.h"
#include "apps/desktop/features/settings/bloc/settings_cubit.h"
#include "apps/desktop/features/settings/view/push_to_talk_settings_section.h"
#include "apps/desktop/features/settings/view/settings_view_context.h"
#include "apps/desktop/features/settings/widgets/settings_section.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/custom_signout_button.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace qv {

namespace {
constexpr int kSectionGap = 32;
} // namespace

std::vector<SettingsSectionBuilder> generalSettingsSections()
{
    return {
        [](QWidget *parent) -> QWidget * { return new PushToTalkSettingsSection(parent); },
        [](QWidget *parent) -> QWidget * { return new MicrophoneSettingsSection(parent); },
        [](QWidget *parent) -> QWidget * { return new SoundsSettingsSection(parent); },
        [](QWidget *parent) -> QWidget * { return new ButtonsSection(parent); },
    };
}

SettingsSectionList::SettingsSectionList(const std::vector<SettingsSectionBuilder> &sections, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("SettingsSectionList"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const QColor dividerColor = themeOf(parent).divider.color;
    bool first = true;
    for (const SettingsSectionBuilder &build : sections) {
        if (!first) {
            layout->addSpacing(kSectionGap);
            auto *divider = new QFrame(this);
            divider->setObjectName(QStringLiteral("SettingsSectionDivider"));
            divider->setFixedHeight(1);
            divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(dividerColor.name(QColor::HexArgb)));
            layout->addWidget(divider);
            layout->addSpacing(kSectionGap);
        }
        first = false;
        layout->addWidget(build(this));
    }
}

GeneralSettingsView::GeneralSettingsView(const std::vector<SettingsSectionBuilder> &sections, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("GeneralSettingsView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _layout = new SettingsSectionLayout(QString(), nullptr, this);
    layout->addWidget(_layout);
    _layout->layout()->addWidget(new SettingsSectionList(sections, _layout));
    followTexts(this, [this] { _layout->setTitle(textsAt(this).common().settings().general().label()); });
}

MicrophoneSettingsSection::MicrophoneSettingsSection(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("MicrophoneSettingsSection"));
    MicrophoneCubit &cubit = ProviderScope::read<MicrophoneCubit>(parent);
    MicrophoneCubit *holder = &cubit;
    auto params = [holder](const MicrophoneState &state) {
        MicrophoneDropdown::Params p;
        p.devices = state.devices;
        p.selected = state.selected;
        p.onChanged = [holder](const MicrophoneDropdown::Choice &choice) { holder->select(choice); };
        p.busy = state.busy;
        p.bordered = true;
        p.key = QStringLiteral("settings-microphone-selector");
        return p;
    };
    _picker = new MicrophoneDropdown(params(cubit.state()), this);
    auto *section = new SettingsSection({.title = QString(), .description = QString(), .below = _picker}, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(section);
    followTexts(this, [section, this] {
        const auto &texts = textsAt(this).desktop().settings().microphone();
        section->setTexts(texts.title(), texts.description());
    });
    _states = cubit.stream().listen([this, params](const MicrophoneState &state) { _picker->setParams(params(state)); });
}

MicrophoneSettingsSection::~MicrophoneSettingsSection()
{
    _states.cancel();
}

SoundsSettingsSection::SoundsSettingsSection(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("SoundsSettingsSection"));
    SettingsCubit &cubit = ProviderScope::read<SettingsCubit>(parent);
    const std::weak_ptr<ErrorReporter> errors = ProviderScope::read<SettingsViewContext>(parent).errors;
    _checkbox = new QCheckBox;
    _checkbox->setObjectName(QStringLiteral("settings-sounds"));
    _checkbox->setCursor(Qt::PointingHandCursor);
    pressOnEnter(_checkbox);
    setFocusRingRadius(_checkbox, 4);
    _checkbox->setChecked(cubit.state().soundsEnabled);
    auto *section = new SettingsSection({.title = QString(), .description = QString(), .right = _checkbox}, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(section);
    followTexts(this, [section, this] {
        const auto &texts = textsAt(this).desktop().settings().sounds();
        section->setTexts(texts.title(), texts.description());
        // The box stands apart from its title: screen readers read the two together.
        _checkbox->setAccessibleName(texts.title());
        _checkbox->setAccessibleDescription(texts.description());
    });
    SettingsCubit *holder = &cubit;
    // `clicked` comes from the user only; the state's own changes are shown quietly.
    connect(_checkbox, &QCheckBox::clicked, this, [holder, errors](bool checked) {
        spawn(holder->setSoundsEnabled(checked), errors, QStringLiteral("SettingsCubit"));
    });
    _states = cubit.stream().listen([this](const SettingsState &state) {
        if (_checkbox->isChecked() != state.soundsEnabled) {
            const QSignalBlocker quiet(_checkbox);
            _checkbox->setChecked(state.soundsEnabled);
        }
    });
}

SoundsSettingsSection::~SoundsSettingsSection()
{
    _states.cancel();
}

ButtonsSection::ButtonsSection(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ButtonsSection"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new CustomSignoutButton(this));
    row->addStretch(1);
}

} // namespace qv

#include "apps/desktop/features/settings/report/output_language_settings_section.h"

#include "apps/desktop/features/settings/report/report_settings_cubit.h"
#include "apps/desktop/features/settings/view/settings_view_context.h"
#include "apps/desktop/features/settings/widgets/settings_section.h"
#include "packages/common/widgets/async_status_view.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "runtime/async/spawn.h"

#include <QVBoxLayout>

namespace qv {

LanguageDropdown::LanguageDropdown(std::optional<LanguageEntity> value, std::function<void(LanguageEntity)> onChanged,
                                   QWidget *parent)
    : QWidget(parent), _onChanged(std::move(onChanged)), _dropdown(nullptr)
{
    setObjectName(QStringLiteral("LanguageDropdown"));
    _dropdown = new SettingsDropdown<LanguageEntity>(params(value), this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_dropdown, 0, Qt::AlignLeft);
}

SettingsDropdown<LanguageEntity>::Params LanguageDropdown::params(std::optional<LanguageEntity> value) const
{
    // The same names in every UI language: each language is named in itself.
    const std::function<void(LanguageEntity)> onChanged = _onChanged;
    return {.value = value,
            .items = {{LanguageEntity::de_CH, QStringLiteral("Deutsch"), QStringLiteral("de-CH")},
                      {LanguageEntity::fr_CH, QStringLiteral("Français"), QStringLiteral("fr-CH")},
                      {LanguageEntity::it_CH, QStringLiteral("Italiano"), QStringLiteral("it-CH")},
                      {LanguageEntity::en_US, QStringLiteral("English"), QStringLiteral("en-US")}},
            .onChanged = [onChanged](const LanguageEntity &chosen) { onChanged(chosen); },
            .hint = std::nullopt,
            .bordered = true,
            .expanded = false,
            .key = QStringLiteral("settings-output-language")};
}

void LanguageDropdown::setValue(std::optional<LanguageEntity> value)
{
    if (_dropdown->params().value != value) {
        _dropdown->setParams(params(value));
    }
}

OutputLanguageSettingsSection::OutputLanguageSettingsSection(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("OutputLanguageSettingsSection"));
    ReportSettingsCubit &cubit = ProviderScope::read<ReportSettingsCubit>(parent);
    const std::weak_ptr<ErrorReporter> errors = ProviderScope::read<SettingsViewContext>(parent).errors;
    ReportSettingsCubit *holder = &cubit;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *content = new QWidget;
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    _status = new AsyncStatusView(content, this);
    layout->addWidget(_status);
    _languages = new LanguageDropdown(
        cubit.state().outputLanguage.value_or(LanguageEntity::de_CH),
        [holder, errors](LanguageEntity language) {
            spawn(holder->updateOutputLanguage(language), errors, QStringLiteral("ReportSettingsCubit"));
        },
        content);
    _section = new SettingsSection({.title = QString(), .description = QString(), .below = _languages}, content);
    contentLayout->addWidget(_section);
    followTexts(this, [this] {
        const auto &texts = textsAt(this).common().settings().reportSettingsWidget().language();
        _section->setTexts(texts.label(), texts.description());
    });
    const auto show = [this, content](const ReportSettingsState &state) {
        _languages->setValue(state.outputLanguage.value_or(LanguageEntity::de_CH));
        _status->setStatus(state.fetchUserSettingsStatus);
        // The status view is as tall as its tallest state; the dropdown needs less.
        const bool completed = state.fetchUserSettingsStatus == AsyncCommandStatus::completed;
        _status->setMinimumHeight(completed ? content->sizeHint().height() : 0);
        _status->setMaximumHeight(completed ? content->sizeHint().height() : QWIDGETSIZE_MAX);
    };
    show(cubit.state());
    _states = cubit.stream().listen(show);
}

OutputLanguageSettingsSection::~OutputLanguageSettingsSection()
{
    _states.cancel();
}

} // namespace qv

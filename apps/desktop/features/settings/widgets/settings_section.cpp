#include "apps/desktop/features/settings/widgets/settings_section.h"

#include "apps/desktop/features/settings/widgets/settings_text_colors.h"
#include "packages/theme/theme_data.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace qv {

namespace {
constexpr int kTitleGap = 32;
constexpr int kControlGap = 16;
} // namespace

SettingsSectionLayout::SettingsSectionLayout(const QString &title, QWidget *content, QWidget *parent)
    : QWidget(parent), _title(new QLabel(this))
{
    setObjectName(QStringLiteral("SettingsSectionLayout"));
    _title->setObjectName(QStringLiteral("SettingsSectionLayoutTitle"));
    _title->setWordWrap(true);
    TextStyle style = FixedTypeScaleStyle::tweak(themeOf(parent).typography[TextSlot::titleMedium], parent, std::nullopt, 700);
    style.color = SettingsTextColors::primary(parent);
    applyTextStyle(_title, style);
    _title->setText(title);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_title);
    layout->addSpacing(kTitleGap);
    if (content) {
        content->setParent(this);
        layout->addWidget(content);
    }
}

void SettingsSectionLayout::setTitle(const QString &title)
{
    _title->setText(title);
}

SettingsSection::SettingsSection(Params params, QWidget *parent) : QWidget(parent), _title(new QLabel(this))
{
    setObjectName(QStringLiteral("SettingsSection"));
    const ThemeDataContainer &theme = themeOf(parent);
    _title->setObjectName(QStringLiteral("SettingsSectionTitle"));
    _title->setWordWrap(true);
    TextStyle titleStyle = theme.typography[TextSlot::labelLarge];
    titleStyle.color = SettingsTextColors::primary(parent);
    applyTextStyle(_title, titleStyle);

    auto *text = new QVBoxLayout;
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(2);
    text->addWidget(_title);
    if (params.description) {
        _description = new QLabel(this);
        _description->setObjectName(QStringLiteral("SettingsSectionDescription"));
        _description->setWordWrap(true);
        TextStyle descriptionStyle = theme.typography[TextSlot::bodyMedium];
        descriptionStyle.color = SettingsTextColors::secondary(parent);
        applyTextStyle(_description, descriptionStyle);
        text->addWidget(_description);
    }
    setTexts(params.title, params.description);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (params.right) {
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(kControlGap);
        row->addLayout(text, 1);
        params.right->setParent(this);
        row->addWidget(params.right, 0, Qt::AlignVCenter);
        layout->addLayout(row);
    } else {
        layout->addLayout(text);
    }
    if (params.below) {
        params.below->setParent(this);
        layout->addSpacing(kControlGap);
        layout->addWidget(params.below);
    }
}

void SettingsSection::setTexts(const QString &title, const std::optional<QString> &description)
{
    _title->setText(title);
    if (_description) {
        _description->setText(description.value_or(QString()));
    }
}

} // namespace qv

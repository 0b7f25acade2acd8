#include "apps/desktop/features/microphone/microphone_dropdown.h"

#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/progress_indicator.h"
#include "packages/localization/generated/translations.h"

#include <QComboBox>
#include <QHBoxLayout>

namespace qv {

namespace {
constexpr int kSpinnerHeight = 48;
constexpr int kSpinnerDiameter = 20;
} // namespace

MicrophoneDropdown::MicrophoneDropdown(Params params, QWidget *parent) : QWidget(parent), _params(std::move(params))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    followTexts(this, [this] { rebuild(); });
}

void MicrophoneDropdown::setParams(Params params)
{
    _params = std::move(params);
    rebuild();
}

void MicrophoneDropdown::rebuild()
{
    const bool spinner = _params.busy && _params.devices.isEmpty();
    if (spinner) {
        if (_content && !_dropdown) {
            return;
        }
        auto *box = new QWidget(this);
        box->setFixedHeight(kSpinnerHeight);
        auto *boxLayout = new QHBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        boxLayout->addWidget(new CircularProgressIndicator(kSpinnerDiameter, 2.0, box), 0, Qt::AlignCenter);
        replaceContent(box);
        _dropdown = nullptr;
        return;
    }
    const QString systemDefault = textsAt(this).desktop().settings().microphone().systemDefault();
    SettingsDropdown<Choice>::Params dropdown;
    dropdown.value.emplace(_params.selected);
    dropdown.items.append({std::nullopt, systemDefault});
    for (const InputDevice &device : std::as_const(_params.devices)) {
        dropdown.items.append({device, device.label});
    }
    if (!_params.busy) {
        dropdown.onChanged = _params.onChanged;
    }
    dropdown.hint = systemDefault;
    dropdown.bordered = _params.bordered;
    dropdown.expanded = true;
    dropdown.key = _params.key;
    if (_dropdown) {
        // The same field takes the new entries: a choice rebuilds the picker from inside
        // the field's own signal, so the field must outlive it.
        _dropdown->setParams(std::move(dropdown));
    } else {
        _dropdown = new SettingsDropdown<Choice>(std::move(dropdown), this);
        replaceContent(_dropdown);
    }
    // Named "Microphone" where Qt names a dropdown by its accessible name; on Linux Qt names
    // it by the chosen entry and takes this name only while none is chosen.
    _dropdown->field()->setAccessibleName(textsAt(this).desktop().settings().microphone().title());
}

void MicrophoneDropdown::replaceContent(QWidget *content)
{
    if (_content) {
        // Later: the old content may be the field whose signal is being delivered.
        _content->hide();
        layout()->removeWidget(_content);
        _content->setObjectName(QString());
        _content->deleteLater();
    }
    _content = content;
    layout()->addWidget(_content);
    // Made after the controls below the picker: Tab still reaches it in its place.
    keepTabPlace(this);
}

} // namespace qv

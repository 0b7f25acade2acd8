#include "apps/desktop/features/microphone/microphone_dropdown.h"

#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/progress_indicator.h"
#include "packages/localization/generated/translations.h"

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
    delete _content;
    _content = nullptr;
    _dropdown = nullptr;
    if (_params.busy && _params.devices.isEmpty()) {
        auto *box = new QWidget(this);
        box->setFixedHeight(kSpinnerHeight);
        auto *boxLayout = new QHBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        boxLayout->addWidget(new CircularProgressIndicator(kSpinnerDiameter, 2.0, box), 0, Qt::AlignCenter);
        _content = box;
    } else {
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
        _dropdown = new SettingsDropdown<Choice>(std::move(dropdown), this);
        _content = _dropdown;
    }
    layout()->addWidget(_content);
}

} // namespace qv

#pragma once

#include "apps/desktop/features/settings/widgets/settings_dropdown.h"
#include "packages/capturio_platform_interface/input_device.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

namespace qv {

// The microphone picker of the settings dialog and of the onboarding's microphone test.
// While busy with no devices it shows a small spinner; otherwise a dropdown whose first
// entry ("System default") stands for no chosen device, then the devices by label.
// While busy the dropdown shows but does not react.
class MicrophoneDropdown : public QWidget {
    Q_OBJECT

public:
    using Choice = std::optional<InputDevice>;

    struct Params {
        QList<InputDevice> devices{};
        std::optional<InputDevice> selected{};
        std::function<void(const Choice &)> onChanged{};
        bool busy = false;
        bool bordered = false;
        // The dropdown's objectName.
        QString key{};
    };

    MicrophoneDropdown(Params params, QWidget *parent);

    // Rebuilds from new parameters (the owner's state replaces what the user picked).
    void setParams(Params params);

    // Null while the spinner shows.
    SettingsDropdown<Choice> *dropdown() const { return _dropdown; }

private:
    void rebuild();
    void replaceContent(QWidget *content);

    Params _params;
    QWidget *_content = nullptr;
    SettingsDropdown<Choice> *_dropdown = nullptr;
};

} // namespace qv

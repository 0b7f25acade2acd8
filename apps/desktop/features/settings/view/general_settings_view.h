#pragma once

#include "runtime/async/stream.h"

#include <QWidget>

#include <functional>
#include <vector>

class QCheckBox;

namespace qv {

class MicrophoneDropdown;
class SettingsSectionLayout;

// Builds one section of a settings page below `parent`.
using SettingsSectionBuilder = std::function<QWidget *(QWidget *parent)>;

// The General page's sections in their order: shortcut, microphone, sounds, sign-out.
// Features that add a section (the output language comes first) put it in this list.
std::vector<SettingsSectionBuilder> generalSettingsSections();

// The sections one under the other, full width, a divider with 32 px on either side
// between two neighbours.
class SettingsSectionList : public QWidget {
    Q_OBJECT

public:
    SettingsSectionList(const std::vector<SettingsSectionBuilder> &sections, QWidget *parent);
};

// The "General" page of the settings dialog.
class GeneralSettingsView : public QWidget {
    Q_OBJECT

public:
    GeneralSettingsView(const std::vector<SettingsSectionBuilder> &sections, QWidget *parent);

private:
    SettingsSectionLayout *_layout = nullptr;
};

// The microphone picker over the MicrophoneCubit above it.
class MicrophoneSettingsSection : public QWidget {
    Q_OBJECT

public:
    explicit MicrophoneSettingsSection(QWidget *parent);
    ~MicrophoneSettingsSection() override;

    MicrophoneDropdown *picker() const { return _picker; }

private:
    MicrophoneDropdown *_picker = nullptr;
    StreamSubscription _states;
};

// The dictation sounds checkbox over the SettingsCubit above it.
class SoundsSettingsSection : public QWidget {
    Q_OBJECT

public:
    explicit SoundsSettingsSection(QWidget *parent);
    ~SoundsSettingsSection() override;

    QCheckBox *checkbox() const { return _checkbox; }

private:
    QCheckBox *_checkbox = nullptr;
    StreamSubscription _states;
};

// The sign-out link at the left.
class ButtonsSection : public QWidget {
    Q_OBJECT

public:
    explicit ButtonsSection(QWidget *parent);
};

} // namespace qv

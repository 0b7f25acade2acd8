/*
 * Declares the two widgets for picking the report language. The dropdown is created with an
 * optional current language and a change callback, and wraps the shared settings dropdown. The
 * section holds that wrapper beside a status view and a stream subscription.
 */
#pragma once

#include "apps/desktop/features/settings/widgets/settings_dropdown.h"
#include "packages/common/models/enumerations.h"
#include "runtime/async/stream.h"

#include <QWidget>

#include <functional>
#include <optional>

namespace qv {

class AsyncStatusView;
class SettingsSection;

// The output-language choice: the four report languages, each with its locale code.
class LanguageDropdown final : public QWidget {
    Q_OBJECT

public:
    LanguageDropdown(std::optional<LanguageEntity> value, std::function<void(LanguageEntity)> onChanged, QWidget *parent);

    void setValue(std::optional<LanguageEntity> value);
    SettingsDropdown<LanguageEntity> *dropdown() const { return _dropdown; }

private:
    // Takes the value as an argument because the class stores none: its only members are the
    // callback and the inner dropdown.
    SettingsDropdown<LanguageEntity>::Params params(std::optional<LanguageEntity> value) const;

    std::function<void(LanguageEntity)> _onChanged;
    SettingsDropdown<LanguageEntity> *_dropdown;
};

// The first section of the General page, over the ReportSettingsCubit above it.
class OutputLanguageSettingsSection final : public QWidget {
    Q_OBJECT

public:
    explicit OutputLanguageSettingsSection(QWidget *parent);
    ~OutputLanguageSettingsSection() override;

    AsyncStatusView *statusView() const { return _status; }
    LanguageDropdown *languages() const { return _languages; }

private:
    AsyncStatusView *_status = nullptr;
    SettingsSection *_section = nullptr;
    LanguageDropdown *_languages = nullptr;
    // Held by value, so it is destroyed after the destructor's body has run and before QWidget
    // deletes the child widgets.
    StreamSubscription _states;
};

} // namespace qv

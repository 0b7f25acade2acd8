#pragma once

#include "apps/desktop/features/settings/report/report_template_repository.h"
#include "packages/common/models/enumerations.h"
#include "packages/common/models/report_template.h"
#include "runtime/async/async_command_status.h"
#include "runtime/async/cubit.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class Translations;
class UserSettingsRepository;
struct UserSettings;

struct ReportSettingsState {
    AsyncCommandStatus fetchUserSettingsStatus = AsyncCommandStatus::running;
    std::optional<LanguageEntity> outputLanguage{};
    std::optional<QStringList> userVocabulary{};
    std::optional<QString> defaultTemplateId{};
    AsyncCommandStatus fetchTemplatesStatus = AsyncCommandStatus::running;
    std::optional<QList<ReportTemplate>> templates{};
    std::optional<QList<ReportTemplate>> settingsTemplates{};
    std::optional<QString> errorMessage{};

    // Statuses left out (or none) keep theirs; any other field passed replaces its
    // value, also by none (the outer optional says whether it is passed).
    struct Changes {
        std::optional<AsyncCommandStatus> fetchUserSettingsStatus{};
        std::optional<std::optional<LanguageEntity>> outputLanguage{};
        std::optional<std::optional<QStringList>> userVocabulary{};
        std::optional<std::optional<QString>> defaultTemplateId{};
        std::optional<AsyncCommandStatus> fetchTemplatesStatus{};
        std::optional<std::optional<QList<ReportTemplate>>> templates{};
        std::optional<std::optional<QList<ReportTemplate>>> settingsTemplates{};
        std::optional<std::optional<QString>> errorMessage{};
    };
    ReportSettingsState copyWith(const Changes &changes) const;

    friend bool operator==(const ReportSettingsState &, const ReportSettingsState &) = default;
};

// The report fields of the settings record (output language, vocabulary terms, default
// template), kept current through the record's events, the user's templates from its
// own template store, and the output-language write. One per signed-in main screen.
class ReportSettingsCubit final : public Cubit<ReportSettingsState> {
public:
    using Texts = std::function<const Translations &()>;
    using BuiltInTemplates = std::function<QList<ReportTemplate>()>;
    using TemplateStoreFactory = std::function<std::unique_ptr<ReportTemplateRepository>()>;

    ReportSettingsCubit(std::shared_ptr<UserSettingsRepository> userSettings, TemplateStoreFactory templateStore,
                        BuiltInTemplates builtIns, Texts texts, CubitObserver *observer);
    ~ReportSettingsCubit() override;

    // Shows the choice at once, then writes it; a failure becomes the error status.
    QCoro::Task<void> updateOutputLanguage(LanguageEntity language);

    QCoro::Task<void> close() override;

    ReportTemplateRepository &templateStore() const { return *_templates; }

private:
    QCoro::Task<void> _initialize();
    QCoro::Task<void> _fetchUserSettings();
    void _initSubscriptions();
    void _handleSettingsUpdate(const std::optional<UserSettings> &settings);
    void _handleTemplatesStreamUpdate(const ReportTemplateRepository::Templates &templates);
    ReportSettingsState::Changes _settingsChanges(const UserSettings &settings) const;

    std::shared_ptr<UserSettingsRepository> _userSettings;
    std::unique_ptr<ReportTemplateRepository> _templates;
    BuiltInTemplates _builtIns;
    Texts _texts;
    StreamSubscription _updates;
    StreamSubscription _creates;
    StreamSubscription _templateList;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

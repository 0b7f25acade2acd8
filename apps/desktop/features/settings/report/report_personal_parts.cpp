/*
 * Wires the report settings and the personal data page into the settings dialog. One function
 * returns a provider entry for the ReportSettingsCubit; the other puts section builders into the
 * dialog's parts and adds a factory for the UserAttributesCubit's entry. Both cubits get the user
 * settings repository from a provider scope at the moment they are created.
 */
#include "apps/desktop/features/settings/report/report_personal_parts.h"

#include "apps/desktop/features/settings/report/output_language_settings_section.h"
#include "apps/desktop/features/settings/report/personal_data_settings_view.h"
#include "apps/desktop/features/settings/view/settings_dialog.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/localization/generated/translations.h"

namespace qv {

ProviderScope::Entry provideReportSettings(ReportSettingsCubit::TemplateStoreFactory templateStore,
                                           ReportSettingsCubit::BuiltInTemplates builtIns,
                                           ReportSettingsCubit::Texts texts, CubitObserver *observer,
                                           std::weak_ptr<ErrorReporter> errors)
{
    return provide<ReportSettingsCubit>(
        [templateStore, builtIns, texts, observer](ProviderScope &scope) {
            UserSettingsRepository &store = ProviderScope::read<UserSettingsRepository>(&scope);
            // The scope gives out a reference while the cubit shares ownership, so the repository
            // must already be managed by a shared_ptr; otherwise shared_from_this throws.
            return std::make_shared<ReportSettingsCubit>(store.shared_from_this(), templateStore, builtIns, texts,
                                                         observer);
        },
        closeOnRelease<ReportSettingsCubit>(errors));
}

void addReportAndPersonalData(SettingsDialogParts &parts, UserAttributesRepository::ProfileReader profile)
{
    // Inserting at the front makes the order of calls matter: whatever is inserted there later
    // comes before this section.
    parts.generalSections.insert(parts.generalSections.begin(),
                                 [](QWidget *parent) -> QWidget * { return new OutputLanguageSettingsSection(parent); });
    parts.moreSections.insert(parts.moreSections.begin(), [](const Translations &t) {
        return SettingsSectionRecord{[](QWidget *parent) -> QWidget * { return new PersonalDataSettingsView(parent); },
                                     IconName::person, t.common().settings().general().personalData().label()};
    });
    // Copied out of parts so that the stored lambda does not refer to parts after this function
    // returns.
    CubitObserver *observer = parts.context.observer;
    const std::weak_ptr<ErrorReporter> errors = parts.context.errors;
    parts.holders.push_back([profile, observer, errors](QWidget *opener) {
        return provide<UserAttributesCubit>(
            [profile, observer, opener](ProviderScope &) {
                // Looked up from the opener only when the cubit is made, so that widget must still
                // exist then.
                UserSettingsRepository &store = ProviderScope::read<UserSettingsRepository>(opener);
                return std::make_shared<UserAttributesCubit>(store.shared_from_this(), profile, observer);
            },
            closeOnRelease<UserAttributesCubit>(errors));
    });
}

} // namespace qv

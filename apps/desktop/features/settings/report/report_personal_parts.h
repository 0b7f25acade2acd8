#pragma once

#include "apps/desktop/features/settings/report/report_settings_cubit.h"
#include "apps/desktop/features/settings/report/user_attributes_cubit.h"
#include "packages/common/widgets/provider_scope.h"

namespace qv {

struct SettingsDialogParts;

// The main screen's ReportSettingsCubit, made on first read (the first opening of the
// settings dialog) over the UserSettingsRepository above it and closed with the screen.
ProviderScope::Entry provideReportSettings(ReportSettingsCubit::TemplateStoreFactory templateStore,
                                           ReportSettingsCubit::BuiltInTemplates builtIns,
                                           ReportSettingsCubit::Texts texts, CubitObserver *observer,
                                           std::weak_ptr<ErrorReporter> errors);

// Adds the output language as the General page's first section, "Personal Data" as the
// dialog's second page, and that page's UserAttributesCubit: made when the page first
// shows, one per opening, closed with the dialog.
void addReportAndPersonalData(SettingsDialogParts &parts, UserAttributesRepository::ProfileReader profile);

} // namespace qv

#include "report_settings_entities.h"

#include "packages/common/models/record_fields.h"

namespace qv {

template <typename Visit>
void ResponsePreferencesEntity::visitFields(Visit &&visit)
{
    visit("section_template_code", &Data::sectionTemplateCode);
    visit("writing_preferences", &Data::writingPreferences);
}

ResponsePreferencesEntity::ResponsePreferencesEntity(Fields fields) : _d{std::move(fields)} {}

QV_RECORD_COMMON_MEMBERS(ResponsePreferencesEntity)

template <typename Visit>
void ReportSectionSettingsEntity::visitFields(Visit &&visit)
{
    visit("section_template_code", &Data::sectionTemplateCode);
    visit("writing_style", &Data::writingStyle);
    visit("detail_level", &Data::detailLevel);
}

ReportSectionSettingsEntity::ReportSectionSettingsEntity(Fields fields) : _d{std::move(fields)} {}

QV_RECORD_COMMON_MEMBERS(ReportSectionSettingsEntity)

template <typename Visit>
void ReportTemplateSettingsEntity::visitFields(Visit &&visit)
{
    visit("report_template_code", &Data::reportTemplateCode);
    visit("is_selected", &Data::isSelected);
}

ReportTemplateSettingsEntity::ReportTemplateSettingsEntity(Fields fields) : _d{std::move(fields)} {}

QV_RECORD_COMMON_MEMBERS(ReportTemplateSettingsEntity)

} // namespace qv

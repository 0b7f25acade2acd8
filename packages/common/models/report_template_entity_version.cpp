#include "report_template_entity_version.h"

#include "packages/common/models/record_fields.h"

namespace qv {

template <typename Visit>
void ReportTemplateEntityVersion::visitFields(Visit &&visit)
{
    visit("id", &Data::id);
    visit("created_at", &Data::createdAt);
    visit("created_by", &Data::createdBy);
    visit("structure_code", &Data::structureCode);
    visit("display_name", &Data::displayName);
    visit("description", &Data::description);
    visit("type", &Data::type);
    visit("assistant_response_preferences", &Data::assistantResponsePreferences);
}

ReportTemplateEntityVersion::ReportTemplateEntityVersion(QString id, DateTime createdAt, Fields fields)
    : _d{std::move(fields), std::move(id), createdAt}
{
}

DateTime ReportTemplateEntityVersion::createdAt() const { return requireField(_d.createdAt); }

QV_RECORD_COMMON_MEMBERS(ReportTemplateEntityVersion)

} // namespace qv

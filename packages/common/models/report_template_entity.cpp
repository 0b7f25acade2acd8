#include "report_template_entity.h"

#include "packages/common/models/record_fields.h"
#include "packages/common/models/uuid.h"

namespace qv {

using records::FieldRole;

template <typename Visit>
void ReportTemplateEntity::visitFields(Visit &&visit)
{
    visit("id", &Data::id);
    visit("owner", &Data::owner);
    visit("status", &Data::status);
    visit("structure_code", &Data::structureCode);
    visit("display_name", &Data::displayName);
    visit("description", &Data::description);
    visit("type", &Data::type);
    visit("assistant_response_preferences", &Data::assistantResponsePreferences);
    visit("template_versions", &Data::templateVersions);
    visit("is_system_template", &Data::isSystemTemplate);
    visit("source_file_s3", &Data::sourceFileS3);
    visit("error_stack_trace", &Data::errorStackTrace);
    visit("archived", &Data::archived);
    visit("createdAt", &Data::createdAt, FieldRole::readOnly);
    visit("updatedAt", &Data::updatedAt, FieldRole::readOnly);
}

ReportTemplateEntity::ReportTemplateEntity(Fields fields)
    : _d{fields.id ? std::move(*fields.id) : newUuid(),
         std::move(fields.owner),
         fields.status,
         std::move(fields.structureCode),
         std::move(fields.displayName),
         std::move(fields.description),
         fields.type,
         std::move(fields.assistantResponsePreferences),
         std::move(fields.templateVersions),
         fields.isSystemTemplate,
         std::move(fields.sourceFileS3),
         std::move(fields.errorStackTrace),
         fields.archived,
         std::nullopt,
         std::nullopt}
{
}

QV_RECORD_COMMON_MEMBERS(ReportTemplateEntity)

Json ReportTemplateEntityModelIdentifier::serializeAsMap() const
{
    return Json{{"id", toStd(_id)}};
}

QString ReportTemplateEntityModelIdentifier::toString() const
{
    return QStringLiteral("ReportTemplateEntityModelIdentifier(id: ") + _id + QLatin1Char(')');
}

size_t qHash(const ReportTemplateEntityModelIdentifier &value, size_t seed) noexcept
{
    return qHash(value.id(), seed);
}

} // namespace qv

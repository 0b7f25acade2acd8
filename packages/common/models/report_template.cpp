#include "report_template.h"

#include "packages/common/models/record_fields.h"
#include "packages/common/models/report_template_entity.h"
#include "packages/common/models/report_template_entity_version.h"
#include "packages/common/models/uuid.h"

namespace qv {

ReportTemplateVersion ReportTemplateVersion::fromRepository(const ReportTemplateEntityVersion &version)
{
    return ReportTemplateVersion{
        .id = version.id(),
        .createdAt = version.createdAt(),
        .structureCode = version.structureCode().value_or(QString()),
        .displayName = version.displayName().value_or(QString()),
        .description = version.description().value_or(QString()),
        .type = version.type().value_or(ReportTemplateEntityType::structured),
        .createdBy = version.createdBy(),
        .assistantResponsePreferences = version.assistantResponsePreferences(),
    };
}

ReportTemplateVersion ReportTemplateVersion::fromTemplateEntity(const ReportTemplateEntity &entity,
                                                                DateTime::TimePoint now)
{
    const DateTime createdAt = entity.updatedAt()   ? *entity.updatedAt()
                               : entity.createdAt() ? *entity.createdAt()
                                                    : DateTime::fromTimePoint(now);
    return ReportTemplateVersion{
        .id = entity.id(),
        .createdAt = createdAt,
        .structureCode = entity.structureCode().value_or(QString()),
        .displayName = entity.displayName().value_or(QString()),
        .description = entity.description().value_or(QString()),
        .type = entity.type().value_or(ReportTemplateEntityType::structured),
        .createdBy = UserEntity({.id = entity.owner().value_or(newUuid()), .type = UserTypeEntity::person}),
        .assistantResponsePreferences = entity.assistantResponsePreferences(),
    };
}

ReportTemplate ReportTemplate::fromRepository(const ReportTemplateEntity &entity, DateTime::TimePoint now)
{
    QList<ReportTemplateVersion> versions;
    if (const auto &stored = entity.templateVersions()) {
        versions.reserve(stored->size());
        for (const auto &version : *stored) {
            versions.append(ReportTemplateVersion::fromRepository(version));
        }
    }
    if (versions.isEmpty()) {
        versions.append(ReportTemplateVersion::fromTemplateEntity(entity, now));
    }
    return ReportTemplate{
        .templateId = entity.id(),
        .structureCode = entity.structureCode().value_or(QString()),
        .displayName = entity.displayName().value_or(QString()),
        .description = entity.description().value_or(QString()),
        .isSystemTemplate = entity.isSystemTemplate().value_or(false),
        .type = entity.type().value_or(ReportTemplateEntityType::structured),
        .assistantResponsePreferences = entity.assistantResponsePreferences(),
        .status = entity.status(),
        .sourceFileS3 = entity.sourceFileS3(),
        .errorStackTrace = entity.errorStackTrace(),
        .updatedAt = entity.updatedAt(),
        .versions = std::move(versions),
    };
}

Json ReportTemplate::toJson() const
{
    using records::writeValue;
    return Json{
        {"template_id", writeValue(templateId)},
        {"structure_code", writeValue(structureCode)},
        {"display_name", writeValue(displayName)},
        {"description", writeValue(description)},
        {"is_system_template", writeValue(isSystemTemplate)},
        {"type", writeValue(type)},
        {"assistant_response_preferences", writeValue(assistantResponsePreferences)},
        {"status", writeValue(status)},
        {"source_file_s3", writeValue(sourceFileS3)},
        {"error_stack_trace", writeValue(errorStackTrace)},
    };
}

} // namespace qv

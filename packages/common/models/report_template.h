#pragma once

#include "packages/common/models/enumerations.h"
#include "packages/common/models/json_fwd.h"
#include "packages/common/models/report_settings_entities.h"
#include "packages/common/models/user_entity.h"
#include "runtime/values/date_time.h"

#include <QList>
#include <QString>

#include <optional>

namespace qv {

class ReportTemplateEntity;
class ReportTemplateEntityVersion;

// One version of a report template as the report settings show it.
struct ReportTemplateVersion {
    QString id{};
    DateTime createdAt;
    QString structureCode{};
    QString displayName{};
    QString description{};
    ReportTemplateEntityType type = ReportTemplateEntityType::structured;
    std::optional<UserEntity> createdBy{};
    std::optional<QList<ResponsePreferencesEntity>> assistantResponsePreferences{};

    // Raises RequiredFieldError when the stored version has no creation time.
    static ReportTemplateVersion fromRepository(const ReportTemplateEntityVersion &version);
    // Stands for a template without recorded versions; `now` is used when the record
    // carries neither updatedAt nor createdAt.
    static ReportTemplateVersion fromTemplateEntity(const ReportTemplateEntity &entity, DateTime::TimePoint now);

    friend bool operator==(const ReportTemplateVersion &, const ReportTemplateVersion &) = default;
};

// A report template: one of the user's records, or a built-in one.
struct ReportTemplate {
    QString templateId{};
    QString structureCode{};
    QString displayName{};
    QString description{};
    bool isSystemTemplate = false;
    ReportTemplateEntityType type = ReportTemplateEntityType::structured;
    std::optional<QList<ResponsePreferencesEntity>> assistantResponsePreferences{};
    std::optional<ProcessingStatusEnum> status{};
    std::optional<QString> sourceFileS3{};
    std::optional<QString> errorStackTrace{};
    std::optional<DateTime> updatedAt{};
    // Never empty for a template read from the back end.
    QList<ReportTemplateVersion> versions{};

    // Raises RequiredFieldError when a stored version has no creation time.
    static ReportTemplate fromRepository(const ReportTemplateEntity &entity, DateTime::TimePoint now);

    // The first ten fields under their snake_case keys; updatedAt and versions are not written.
    Json toJson() const;

    friend bool operator==(const ReportTemplate &, const ReportTemplate &) = default;
};

} // namespace qv

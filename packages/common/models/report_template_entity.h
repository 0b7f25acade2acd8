#pragma once

#include "packages/common/models/enumerations.h"
#include "packages/common/models/record_fwd.h"
#include "packages/common/models/model_type.h"
#include "packages/common/models/report_settings_entities.h"
#include "packages/common/models/report_template_entity_version.h"
#include "runtime/values/date_time.h"

#include <QLatin1StringView>
#include <QList>
#include <QString>

#include <optional>

namespace qv {

// A report template of the user; this client only reads them.
class ReportTemplateEntity {
public:
    static constexpr const char *typeName = "ReportTemplateEntity";

    // Field names for query filters.
    static constexpr QLatin1StringView OWNER{"owner"};
    static constexpr QLatin1StringView STATUS{"status"};
    static constexpr QLatin1StringView STRUCTURE_CODE{"structure_code"};
    static constexpr QLatin1StringView DISPLAY_NAME{"display_name"};
    static constexpr QLatin1StringView DESCRIPTION{"description"};
    static constexpr QLatin1StringView TYPE{"type"};
    static constexpr QLatin1StringView IS_SYSTEM_TEMPLATE{"is_system_template"};
    static constexpr QLatin1StringView SOURCE_FILE_S3{"source_file_s3"};
    static constexpr QLatin1StringView ERROR_STACK_TRACE{"error_stack_trace"};
    static constexpr QLatin1StringView ARCHIVED{"archived"};

    struct Fields {
        // A random UUID (version 4) when not given.
        std::optional<QString> id{};
        std::optional<QString> owner{};
        std::optional<ProcessingStatusEnum> status{};
        std::optional<QString> structureCode{};
        std::optional<QString> displayName{};
        std::optional<QString> description{};
        std::optional<ReportTemplateEntityType> type{};
        std::optional<QList<ResponsePreferencesEntity>> assistantResponsePreferences{};
        std::optional<QList<ReportTemplateEntityVersion>> templateVersions{};
        std::optional<bool> isSystemTemplate{};
        std::optional<QString> sourceFileS3{};
        std::optional<QString> errorStackTrace{};
        std::optional<bool> archived{};
    };
    explicit ReportTemplateEntity(Fields fields);

    ReportTemplateEntity() : ReportTemplateEntity(Fields{}) {}

    static ReportTemplateEntity fromJson(const Json &json);
    Json toJson() const;

    const QString &id() const { return _d.id; }
    const std::optional<QString> &owner() const { return _d.owner; }
    const std::optional<ProcessingStatusEnum> &status() const { return _d.status; }
    const std::optional<QString> &structureCode() const { return _d.structureCode; }
    const std::optional<QString> &displayName() const { return _d.displayName; }
    const std::optional<QString> &description() const { return _d.description; }
    const std::optional<ReportTemplateEntityType> &type() const { return _d.type; }
    const std::optional<QList<ResponsePreferencesEntity>> &assistantResponsePreferences() const
    {
        return _d.assistantResponsePreferences;
    }
    const std::optional<QList<ReportTemplateEntityVersion>> &templateVersions() const { return _d.templateVersions; }
    const std::optional<bool> &isSystemTemplate() const { return _d.isSystemTemplate; }
    const std::optional<QString> &sourceFileS3() const { return _d.sourceFileS3; }
    const std::optional<QString> &errorStackTrace() const { return _d.errorStackTrace; }
    const std::optional<bool> &archived() const { return _d.archived; }
    const std::optional<DateTime> &createdAt() const { return _d.createdAt; }
    const std::optional<DateTime> &updatedAt() const { return _d.updatedAt; }

    QString toString() const;
    // Equality and hash leave out createdAt and updatedAt.
    size_t hashCode() const;
    friend bool operator==(const ReportTemplateEntity &a, const ReportTemplateEntity &b);

private:
    friend struct records::RecordAccess;
    struct Data {
        QString id;
        std::optional<QString> owner;
        std::optional<ProcessingStatusEnum> status;
        std::optional<QString> structureCode;
        std::optional<QString> displayName;
        std::optional<QString> description;
        std::optional<ReportTemplateEntityType> type;
        std::optional<QList<ResponsePreferencesEntity>> assistantResponsePreferences;
        std::optional<QList<ReportTemplateEntityVersion>> templateVersions;
        std::optional<bool> isSystemTemplate;
        std::optional<QString> sourceFileS3;
        std::optional<QString> errorStackTrace;
        std::optional<bool> archived;
        std::optional<DateTime> createdAt;
        std::optional<DateTime> updatedAt;
    };
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

size_t qHash(const ReportTemplateEntity &value, size_t seed = 0) noexcept;

inline const ModelTypeToken<ReportTemplateEntity> ReportTemplateEntityModelType;

// The key of a template record: {"id": id} as the variables of a get-by-key query.
class ReportTemplateEntityModelIdentifier {
public:
    explicit ReportTemplateEntityModelIdentifier(QString id) : _id(std::move(id)) {}

    const QString &id() const { return _id; }
    Json serializeAsMap() const;
    QString toString() const;

    friend bool operator==(const ReportTemplateEntityModelIdentifier &,
                           const ReportTemplateEntityModelIdentifier &) = default;

private:
    QString _id;
};

size_t qHash(const ReportTemplateEntityModelIdentifier &value, size_t seed = 0) noexcept;

} // namespace qv

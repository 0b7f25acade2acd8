#pragma once

#include "packages/common/models/enumerations.h"
#include "packages/common/models/record_fwd.h"
#include "packages/common/models/report_settings_entities.h"
#include "packages/common/models/user_entity.h"
#include "runtime/values/date_time.h"

#include <QList>
#include <QString>

#include <optional>

namespace qv {

// One version in a report template's history.
class ReportTemplateEntityVersion {
public:
    static constexpr const char *typeName = "ReportTemplateEntityVersion";

    struct Fields {
        std::optional<UserEntity> createdBy{};
        std::optional<QString> structureCode{};
        std::optional<QString> displayName{};
        std::optional<QString> description{};
        std::optional<ReportTemplateEntityType> type{};
        std::optional<QList<ResponsePreferencesEntity>> assistantResponsePreferences{};
    };
    ReportTemplateEntityVersion(QString id, DateTime createdAt, Fields fields);

    ReportTemplateEntityVersion(QString id, DateTime createdAt)
        : ReportTemplateEntityVersion(std::move(id), createdAt, Fields{})
    {
    }

    static ReportTemplateEntityVersion fromJson(const Json &json);
    Json toJson() const;

    const QString &id() const { return _d.id; }
    // Raises RequiredFieldError when the stored version has no creation time.
    DateTime createdAt() const;
    const std::optional<UserEntity> &createdBy() const { return _d.createdBy; }
    const std::optional<QString> &structureCode() const { return _d.structureCode; }
    const std::optional<QString> &displayName() const { return _d.displayName; }
    const std::optional<QString> &description() const { return _d.description; }
    const std::optional<ReportTemplateEntityType> &type() const { return _d.type; }
    const std::optional<QList<ResponsePreferencesEntity>> &assistantResponsePreferences() const
    {
        return _d.assistantResponsePreferences;
    }

    QString toString() const;
    size_t hashCode() const;
    friend bool operator==(const ReportTemplateEntityVersion &a, const ReportTemplateEntityVersion &b);

private:
    friend struct records::RecordAccess;
    struct Data : Fields {
        QString id;
        std::optional<DateTime> createdAt;
    };
    ReportTemplateEntityVersion() = default;
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

size_t qHash(const ReportTemplateEntityVersion &value, size_t seed = 0) noexcept;

} // namespace qv

#pragma once

// The report-writing preference records embedded in user settings and templates.

#include "packages/common/models/enumerations.h"
#include "packages/common/models/record_fwd.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// The user's writing preferences for one report section.
class ResponsePreferencesEntity {
public:
    static constexpr const char *typeName = "ResponsePreferencesEntity";

    struct Fields {
        std::optional<ReportSectionTemplateCodeEntity> sectionTemplateCode{};
        std::optional<QStringList> writingPreferences{};
    };
    explicit ResponsePreferencesEntity(Fields fields);

    ResponsePreferencesEntity() : ResponsePreferencesEntity(Fields{}) {}

    static ResponsePreferencesEntity fromJson(const Json &json);
    Json toJson() const;

    const std::optional<ReportSectionTemplateCodeEntity> &sectionTemplateCode() const { return _d.sectionTemplateCode; }
    const std::optional<QStringList> &writingPreferences() const { return _d.writingPreferences; }

    QString toString() const;
    size_t hashCode() const;
    friend bool operator==(const ResponsePreferencesEntity &a, const ResponsePreferencesEntity &b);

private:
    friend struct records::RecordAccess;
    struct Data : Fields {};
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

// Writing style and detail level of one report section; carried, not used.
class ReportSectionSettingsEntity {
public:
    static constexpr const char *typeName = "ReportSectionSettingsEntity";

    struct Fields {
        std::optional<ReportSectionTemplateCodeEntity> sectionTemplateCode{};
        std::optional<ReportSectionSettingsEntityWritingStyle> writingStyle{};
        std::optional<ReportSectionSettingsEntityDetailLevel> detailLevel{};
    };
    explicit ReportSectionSettingsEntity(Fields fields);

    ReportSectionSettingsEntity() : ReportSectionSettingsEntity(Fields{}) {}

    static ReportSectionSettingsEntity fromJson(const Json &json);
    Json toJson() const;

    const std::optional<ReportSectionTemplateCodeEntity> &sectionTemplateCode() const { return _d.sectionTemplateCode; }
    const std::optional<ReportSectionSettingsEntityWritingStyle> &writingStyle() const { return _d.writingStyle; }
    const std::optional<ReportSectionSettingsEntityDetailLevel> &detailLevel() const { return _d.detailLevel; }

    QString toString() const;
    size_t hashCode() const;
    friend bool operator==(const ReportSectionSettingsEntity &a, const ReportSectionSettingsEntity &b);

private:
    friend struct records::RecordAccess;
    struct Data : Fields {};
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

// Whether the user selected one report template; carried, not used.
class ReportTemplateSettingsEntity {
public:
    static constexpr const char *typeName = "ReportTemplateSettingsEntity";

    struct Fields {
        std::optional<QString> reportTemplateCode{};
        std::optional<bool> isSelected{};
    };
    explicit ReportTemplateSettingsEntity(Fields fields);

    ReportTemplateSettingsEntity() : ReportTemplateSettingsEntity(Fields{}) {}

    static ReportTemplateSettingsEntity fromJson(const Json &json);
    Json toJson() const;

    const std::optional<QString> &reportTemplateCode() const { return _d.reportTemplateCode; }
    const std::optional<bool> &isSelected() const { return _d.isSelected; }

    QString toString() const;
    size_t hashCode() const;
    friend bool operator==(const ReportTemplateSettingsEntity &a, const ReportTemplateSettingsEntity &b);

private:
    friend struct records::RecordAccess;
    struct Data : Fields {};
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

size_t qHash(const ResponsePreferencesEntity &value, size_t seed = 0) noexcept;
size_t qHash(const ReportSectionSettingsEntity &value, size_t seed = 0) noexcept;
size_t qHash(const ReportTemplateSettingsEntity &value, size_t seed = 0) noexcept;

} // namespace qv

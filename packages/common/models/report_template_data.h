#pragma once

#include "packages/common/models/report_template.h"

#include <QLatin1StringView>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace qv {

// One entry of a map-valued catalogue text, e.g. ("common.data.reportTemplateData.type",
// "General"); absent when the catalogue has no such entry.
using CatalogueMapLookup = std::function<std::optional<QString>(const QString &mapKey, const QString &entryKey)>;

// The two built-in SOAP templates, named in the UI locale in force when this object is
// built (owned by the UI instance's context; a later language change renames nothing).
class ReportTemplateData {
public:
    // The id of soapDefault, also every new user's default template; it needs no catalogue.
    static constexpr QLatin1StringView kSoapDefaultTemplateId{"0002"};

    // `current` reads the current locale's catalogue, `base` the German base catalogue.
    ReportTemplateData(const CatalogueMapLookup &current, const CatalogueMapLookup &base);

    const ReportTemplate &soapDefault() const { return _soapDefault; }
    const ReportTemplate &soapOrtho() const { return _soapOrtho; }

    // A new list: soapDefault, then soapOrtho.
    QList<ReportTemplate> _getSoapTemplates() const { return {_soapDefault, _soapOrtho}; }

private:
    ReportTemplate _soapDefault;
    ReportTemplate _soapOrtho;
};

} // namespace qv

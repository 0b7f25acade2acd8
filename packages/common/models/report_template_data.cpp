#include "report_template_data.h"

namespace qv {

namespace {

const QString typeMapKey = QStringLiteral("common.data.reportTemplateData.type");
const QString descriptionMapKey = QStringLiteral("common.data.reportTemplateData.descriptions");

ReportTemplate builtIn(const QString &templateId, const QString &entryKey, const QString &fallbackName,
                       const CatalogueMapLookup &current, const CatalogueMapLookup &base)
{
    const QString name = current(typeMapKey, entryKey).value_or(fallbackName);
    std::optional<QString> description = current(descriptionMapKey, entryKey);
    if (!description) {
        description = base(descriptionMapKey, entryKey);
    }
    return ReportTemplate{
        .templateId = templateId,
        .structureCode = QStringLiteral("SOAP"),
        .displayName = name + QStringLiteral(" (SOAP)"),
        .description = description.value_or(QString()),
        .isSystemTemplate = true,
        .type = ReportTemplateEntityType::structured,
    };
}

} // namespace

ReportTemplateData::ReportTemplateData(const CatalogueMapLookup &current, const CatalogueMapLookup &base)
    : _soapDefault(builtIn(QString(kSoapDefaultTemplateId), QStringLiteral("General"), QStringLiteral("Allgemein"), current,
                           base)),
      _soapOrtho(builtIn(QStringLiteral("soap-ortho"), QStringLiteral("Orthopedics"),
                         QStringLiteral("Orthopädie"), current, base))
{
}

} // namespace qv

#include "user_attribute_definition.h"

#include "packages/common/models/user_settings.h"

namespace qv {

namespace {

CatalogueText text(const char *key)
{
    return CatalogueText{QString::fromLatin1(key), {}};
}

std::vector<UserAttributeDefinition> buildDefinitions()
{
    std::vector<UserAttributeDefinition> list;
    list.push_back({
        .key = QStringLiteral("name"),
        .label = text("app.name.label"),
        .isReadOnly = false,
        .instructions = text("common.settings.updateAttributeWidget.name.edit.instructions"),
        .valueFromSettings = [](const UserSettings &s) { return s.name; },
        .maxLines = 1,
        .maxLength = std::nullopt,
    });
    list.push_back({
        .key = QStringLiteral("speciality"),
        .label = text("app.user.speciality.label"),
        .isReadOnly = false,
        .instructions = text("common.settings.updateAttributeWidget.speciality.edit.instructions"),
        .valueFromSettings = [](const UserSettings &s) { return s.speciality; },
        .maxLines = 1,
        .maxLength = std::nullopt,
    });
    list.push_back({
        .key = QStringLiteral("additional_certifications"),
        .label = text("app.user.additionalCertifications.label"),
        .isReadOnly = false,
        .instructions = text("common.settings.updateAttributeWidget.additionalCertifications.edit.instructions"),
        .valueFromSettings = [](const UserSettings &s) { return s.additionalCertifications; },
        .maxLines = std::nullopt,
        .maxLength = 500,
    });
    list.push_back({
        .key = QStringLiteral("organization"),
        .label = text("app.user.organization.label"),
        .isReadOnly = false,
        .instructions = text("common.settings.updateAttributeWidget.organization.edit.instructions"),
        .valueFromSettings = [](const UserSettings &s) { return s.organization; },
        .maxLines = 3,
        .maxLength = std::nullopt,
    });
    list.push_back({
        .key = QStringLiteral("phone_number"),
        .label = text("app.user.phone.label"),
        .isReadOnly = true,
        .instructions = std::nullopt,
        .valueFromSettings = {},
        .maxLines = 1,
        .maxLength = std::nullopt,
    });
    list.push_back({
        .key = QStringLiteral("email"),
        .label = text("app.user.email.labelLong"),
        .isReadOnly = true,
        .instructions = std::nullopt,
        .valueFromSettings = {},
        .maxLines = 1,
        .maxLength = std::nullopt,
    });
    return list;
}

} // namespace

const std::vector<UserAttributeDefinition> &userAttributeDefinitions()
{
    // Immutable once built; every caller shares these six instances.
    static const std::vector<UserAttributeDefinition> definitions = buildDefinitions();
    return definitions;
}

const QHash<QString, const UserAttributeDefinition *> &_userAttributeDefinitionsByKey()
{
    static const QHash<QString, const UserAttributeDefinition *> byKey = [] {
        QHash<QString, const UserAttributeDefinition *> map;
        for (const auto &definition : userAttributeDefinitions()) {
            map.insert(definition.key, &definition);
        }
        return map;
    }();
    return byKey;
}

UserAttributeValues userAttributeValuesFromSettings(const UserSettings &settings)
{
    UserAttributeValues values;
    for (const auto &definition : userAttributeDefinitions()) {
        if (!definition.valueFromSettings) {
            continue;
        }
        const QString value = definition.valueFromSettings(settings).value_or(QString());
        if (!value.isEmpty()) {
            values.append({&definition, value});
        }
    }
    return values;
}

} // namespace qv

#pragma once

#include "packages/common/models/catalogue_text.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

struct UserSettings;

// One personal-data attribute of the settings dialog. Definitions are compared by
// identity: use the instances of userAttributeDefinitions().
struct UserAttributeDefinition {
    // For editable attributes also the settings-record field that stores the value.
    QString key;
    CatalogueText label;
    // Managed by the identity provider: shown, not editable.
    bool isReadOnly = false;
    std::optional<CatalogueText> instructions;
    // Empty for read-only attributes; an absent value reads as absent.
    std::function<std::optional<QString>(const UserSettings &)> valueFromSettings;
    // Absent: unlimited. 1 or less gives a single-line field.
    std::optional<int> maxLines;
    std::optional<int> maxLength;
};

// name, speciality, additional_certifications, organization, phone_number, email.
const std::vector<UserAttributeDefinition> &userAttributeDefinitions();

const QHash<QString, const UserAttributeDefinition *> &_userAttributeDefinitionsByKey();

// Definition and value pairs, in definition order.
using UserAttributeValues = QList<std::pair<const UserAttributeDefinition *, QString>>;

// The non-empty values that the settings hold for the editable attributes.
UserAttributeValues userAttributeValuesFromSettings(const UserSettings &settings);

} // namespace qv

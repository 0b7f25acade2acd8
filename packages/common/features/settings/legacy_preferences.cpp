#include "packages/common/features/settings/legacy_preferences.h"

#include <QMetaType>
#include <QSettings>
#include <QVariant>

namespace qv {

PreferencesTypeError::PreferencesTypeError(const QString &key, const char *expected)
    : PreferencesError(QStringLiteral("The preference \"%1\" holds no %2.").arg(key, QLatin1StringView(expected)).toStdString())
{
}

OpenPreferences appPreferencesStore()
{
    return [] {
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("quorvane"),
                                           QStringLiteral("preferences"));
    };
}

LegacyPreferences::LegacyPreferences(const OpenPreferences &open) : _settings(open ? open() : nullptr)
{
    if (!_settings || _settings->status() != QSettings::NoError) {
        throw PreferencesError("The local preferences could not be read.");
    }
}

LegacyPreferences::~LegacyPreferences() = default;

std::optional<bool> LegacyPreferences::getBool(const QString &key) const
{
    const QVariant value = _settings->value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    // The text file keeps a boolean as its word, and reads it back as text.
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == u"true") {
            return true;
        }
        if (text == u"false") {
            return false;
        }
    }
    throw PreferencesTypeError(key, "boolean");
}

std::optional<QString> LegacyPreferences::getString(const QString &key) const
{
    const QVariant value = _settings->value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    if (value.typeId() != QMetaType::QString) {
        throw PreferencesTypeError(key, "text");
    }
    return value.toString();
}

void LegacyPreferences::remove(const QString &key)
{
    _settings->remove(key);
    _settings->sync();
    if (_settings->status() != QSettings::NoError) {
        throw PreferencesError("The local preferences could not be written.");
    }
}

} // namespace qv

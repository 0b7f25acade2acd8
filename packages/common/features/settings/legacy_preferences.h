#pragma once

#include "runtime/core/error.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QSettings;

namespace qv {

// The local preferences store could not be read or written.
class PreferencesError : public Error {
public:
    using Error::Error;
};

// A preference holds a value of another type than the one asked for.
class PreferencesTypeError : public PreferencesError {
public:
    PreferencesTypeError(const QString &key, const char *expected);
};

// Opens the local key-value preferences store.
using OpenPreferences = std::function<std::unique_ptr<QSettings>()>;

// The app's own preferences file in the user's configuration folder.
OpenPreferences appPreferencesStore();

// The local key-value store in which earlier versions kept desktop settings. Only read
// to move those settings into the user's record, and cleared as they are moved.
class LegacyPreferences {
public:
    // Opens the store; PreferencesError when it cannot be read.
    explicit LegacyPreferences(const OpenPreferences &open);
    ~LegacyPreferences();
    LegacyPreferences(const LegacyPreferences &) = delete;
    LegacyPreferences &operator=(const LegacyPreferences &) = delete;

    // Nothing when the key is missing; PreferencesTypeError when it holds another type.
    std::optional<bool> getBool(const QString &key) const;
    std::optional<QString> getString(const QString &key) const;

    // Removes the key and writes the store through before it returns; PreferencesError
    // when it cannot be written. A missing key is no failure.
    void remove(const QString &key);

private:
    std::unique_ptr<QSettings> _settings;
};

} // namespace qv

#pragma once

// The closed vocabularies of a record schema, shared by the catalogue library and
// its build-time generator, so the two can never disagree on a spelling.
// Deliberately free of Qt: the generator is a plain host tool.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The JSON form of a field. `int_` and `float_` carry a trailing underscore only
// because the plain words are C++ keywords.
enum class FieldKind {
    string,
    int_,
    float_,
    boolean,
    enumeration,
    date,
    dateTime,
    timestamp,
    scalarList,
    embedded,
    embeddedList,
};

enum class AuthStrategy { owner, private_ };

enum class AuthProvider { oidc };

// Declared in the order the rules list them: create, update, delete, read.
enum class ModelOperation { create, update, delete_, read };

template <typename E>
struct VocabularyEntry {
    E value;
    std::string_view name;
};

inline constexpr std::array<VocabularyEntry<FieldKind>, 11> fieldKindNames{{
    {FieldKind::string, "string"},
    {FieldKind::int_, "int"},
    {FieldKind::float_, "float"},
    {FieldKind::boolean, "boolean"},
    {FieldKind::enumeration, "enumeration"},
    {FieldKind::date, "date"},
    {FieldKind::dateTime, "dateTime"},
    {FieldKind::timestamp, "timestamp"},
    {FieldKind::scalarList, "scalarList"},
    {FieldKind::embedded, "embedded"},
    {FieldKind::embeddedList, "embeddedList"},
}};

inline constexpr std::array<VocabularyEntry<AuthStrategy>, 2> authStrategyNames{{
    {AuthStrategy::owner, "owner"},
    {AuthStrategy::private_, "private"},
}};

inline constexpr std::array<VocabularyEntry<AuthProvider>, 1> authProviderNames{{
    {AuthProvider::oidc, "oidc"},
}};

inline constexpr std::array<VocabularyEntry<ModelOperation>, 4> modelOperationNames{{
    {ModelOperation::create, "create"},
    {ModelOperation::update, "update"},
    {ModelOperation::delete_, "delete"},
    {ModelOperation::read, "read"},
}};

template <typename E, std::size_t N>
constexpr std::optional<E> vocabularyValue(const std::array<VocabularyEntry<E>, N> &table,
                                           std::string_view name)
{
    for (const auto &entry : table) {
        if (entry.name == name)
            return entry.value;
    }
    return std::nullopt;
}

template <typename E, std::size_t N>
constexpr std::string_view vocabularyName(const std::array<VocabularyEntry<E>, N> &table, E value)
{
    for (const auto &entry : table) {
        if (entry.value == value)
            return entry.name;
    }
    return {};
}

// Used by generated tables in constant initialisers: an unknown name is a
// compile error there, because a throw cannot be constant-evaluated.
constexpr FieldKind fieldKindNamed(std::string_view name)
{
    if (auto kind = vocabularyValue(fieldKindNames, name))
        return *kind;
    throw "unknown field kind";
}

constexpr AuthStrategy authStrategyNamed(std::string_view name)
{
    if (auto strategy = vocabularyValue(authStrategyNames, name))
        return *strategy;
    throw "unknown authorization strategy";
}

constexpr AuthProvider authProviderNamed(std::string_view name)
{
    if (auto provider = vocabularyValue(authProviderNames, name))
        return *provider;
    throw "unknown authorization provider";
}

constexpr ModelOperation modelOperationNamed(std::string_view name)
{
    if (auto operation = vocabularyValue(modelOperationNames, name))
        return *operation;
    throw "unknown model operation";
}

// A final y becomes ies, a final s stays, anything else gets an s:
// "UserSettingsEntity" -> "UserSettingsEntities", "PushToTalkShortcuts" unchanged.
inline std::string pluralNameOf(std::string_view name)
{
    if (name.empty())
        return {};
    if (name.back() == 'y')
        return std::string(name.substr(0, name.size() - 1)) + "ies";
    if (name.back() == 's')
        return std::string(name);
    return std::string(name) + "s";
}

} // namespace qv

#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::updrover::shared {

// Names of an enumeration whose members run from 0 in declaration order. Specialise
// with `typeName` (the type's name as written in text forms) and `names` (each
// member's text, in declaration order).
template <typename Enum>
struct EnumNames;

template <typename Enum>
QString enumName(Enum value)
{
    const std::string_view name = EnumNames<Enum>::names.at(static_cast<std::size_t>(value));
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

// The type's name, a dot and the member's name ("UpdateDiagnosticLevel.info").
template <typename Enum>
QString enumTextForm(Enum value)
{
    const std::string_view type = EnumNames<Enum>::typeName;
    return QString::fromLatin1(type.data(), qsizetype(type.size())) + u'.' + enumName(value);
}

// The member whose text equals `text` exactly (case-sensitive, nothing trimmed).
template <typename Enum>
std::optional<Enum> enumFromName(QStringView text)
{
    const auto &names = EnumNames<Enum>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (text == QLatin1StringView(names[i].data(), qsizetype(names[i].size()))) {
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

// Every member in declaration order.
template <typename Enum>
constexpr auto allEnumCases()
{
    std::array<Enum, EnumNames<Enum>::names.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i] = static_cast<Enum>(i);
    }
    return cases;
}

} // namespace qv::updrover::shared

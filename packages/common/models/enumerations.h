#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qv {

// The catalogue's enumerations. The JSON form of a value is its name exactly as
// declared here (case and underscores included); the order is the declaration order.

enum class LanguageEntity { de_CH, fr_CH, it_CH, en_CH, en_US };

enum class ProcessingStatusEnum { initial, processing, failure, completed };

enum class ReportSectionSettingsEntityDetailLevel { normal, high };

enum class ReportSectionSettingsEntityWritingStyle { paragraph, bullet_points };

enum class ReportSectionTemplateCodeEntity {
    soap_0001,
    soap_0002,
    soap_0003,
    soap_0004,
    cistec_0001,
    cistec_0002,
    cistec_0003,
    cistec_0004,
    cistec_0005,
    document_0001,
};

enum class ReportTemplateEntityType { structured, unstructured };

enum class UserTypeEntity { person, bot };

// Names per enumeration, indexed by the value's position.
template <typename E>
struct EnumNames;

#define QV_ENUM_NAMES(Type, ...)                                                 \
    template <>                                                                  \
    struct EnumNames<Type> {                                                     \
        static constexpr std::string_view typeName = #Type;                      \
        static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
    };

QV_ENUM_NAMES(LanguageEntity, "de_CH", "fr_CH", "it_CH", "en_CH", "en_US")
QV_ENUM_NAMES(ProcessingStatusEnum, "initial", "processing", "failure", "completed")
QV_ENUM_NAMES(ReportSectionSettingsEntityDetailLevel, "normal", "high")
QV_ENUM_NAMES(ReportSectionSettingsEntityWritingStyle, "paragraph", "bullet_points")
QV_ENUM_NAMES(ReportSectionTemplateCodeEntity, "soap_0001", "soap_0002", "soap_0003", "soap_0004", "cistec_0001",
              "cistec_0002", "cistec_0003", "cistec_0004", "cistec_0005", "document_0001")
QV_ENUM_NAMES(ReportTemplateEntityType, "structured", "unstructured")
QV_ENUM_NAMES(UserTypeEntity, "person", "bot")

#undef QV_ENUM_NAMES

template <typename E>
concept CatalogueEnum = requires { EnumNames<E>::names; };

template <CatalogueEnum E>
constexpr std::string_view enumNameView(E value)
{
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <CatalogueEnum E>
QString enumName(E value)
{
    const auto name = enumNameView(value);
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

// Every value in declaration order.
template <CatalogueEnum E>
constexpr auto enumValues()
{
    std::array<E, EnumNames<E>::names.size()> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<E>(i);
    }
    return values;
}

// The value whose name equals `name` exactly; absent for any other text.
template <CatalogueEnum E>
std::optional<E> enumFromName(std::string_view name)
{
    for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
        if (EnumNames<E>::names[i] == name) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

template <CatalogueEnum E>
std::optional<E> enumFromName(QStringView name)
{
    // Sized, so a text that merely starts with a name (up to an embedded NUL) is no match.
    const QByteArray utf8 = name.toUtf8();
    return enumFromName<E>(std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

} // namespace qv

#pragma once

// The shared reading, writing, equality, hashing and text rules of the catalogue's
// records. Each record lists its fields once, in schema order, as member pointers into
// its private data; everything here walks that list. Included by record sources only.

#include "packages/common/models/enumerations.h"
#include "packages/common/models/model_errors.h"
#include "runtime/core/json.h"
#include "runtime/values/date_time.h"
#include "runtime/values/timestamp.h"

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace qv::records {

enum class FieldRole {
    plain,
    // "createdAt"/"updatedAt" kept by the back end: written and read, but not compared.
    readOnly,
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<QList<T>> : std::true_type {};

template <typename T>
concept Record = requires(const T &record, const Json &json) {
    { record.toJson() } -> std::same_as<Json>;
    { T::fromJson(json) } -> std::same_as<T>;
};

template <typename T>
struct IsRecordList : std::false_type {};
template <Record T>
struct IsRecordList<QList<T>> : std::true_type {};

// ---- writing -------------------------------------------------------------------------

template <typename T>
Json writeValue(const T &value)
{
    if constexpr (IsOptional<T>::value) {
        return value ? writeValue(*value) : Json(nullptr);
    } else if constexpr (std::is_same_v<T, QString>) {
        return toStd(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return toStd(value.toString());
    } else if constexpr (std::is_same_v<T, Timestamp>) {
        return value.seconds;
    } else if constexpr (CatalogueEnum<T>) {
        return std::string(enumNameView(value));
    } else if constexpr (IsList<T>::value) {
        Json array = Json::array();
        for (const auto &element : value) {
            array.push_back(writeValue(element));
        }
        return array;
    } else {
        static_assert(Record<T>);
        return value.toJson();
    }
}

// ---- reading -------------------------------------------------------------------------

// The object to read an embedded record from: a non-null "serializedData" entry stands in
// for the object that holds it.
inline const Json &unwrapEmbedded(const Json &value, const char *key)
{
    if (!value.is_object()) {
        throw ModelJsonTypeError(QString::fromUtf8(key));
    }
    const auto inner = value.find("serializedData");
    if (inner != value.end() && !inner->is_null()) {
        if (!inner->is_object()) {
            throw ModelJsonTypeError(QString::fromUtf8(key));
        }
        return *inner;
    }
    return value;
}

// A present, non-null value of kind T.
template <typename T>
T readPresent(const Json &value, const char *key)
{
    const auto refuse = [key] { return ModelJsonTypeError(QString::fromUtf8(key)); };
    if constexpr (std::is_same_v<T, QString>) {
        if (!value.is_string()) {
            throw refuse();
        }
        return fromStd(value.get_ref<const std::string &>());
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            throw refuse();
        }
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, DateTime>) {
        if (!value.is_string()) {
            throw refuse();
        }
        return DateTime::parse(fromStd(value.get_ref<const std::string &>()));
    } else if constexpr (std::is_same_v<T, Timestamp>) {
        // An unsigned number above the signed range would wrap to a negative time.
        if (!value.is_number_integer()
            || (value.is_number_unsigned()
                && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
            throw refuse();
        }
        return Timestamp{value.get<std::int64_t>()};
    } else if constexpr (std::is_same_v<T, QStringList>) {
        if (!value.is_array()) {
            throw refuse();
        }
        QStringList list;
        list.reserve(qsizetype(value.size()));
        for (const auto &element : value) {
            list.append(readPresent<QString>(element, key));
        }
        return list;
    } else {
        static_assert(Record<T>);
        return T::fromJson(unwrapEmbedded(value, key));
    }
}

template <typename T>
void readField(const Json &object, const char *key, T &out)
{
    const auto found = object.find(key);
    const Json *value = (found == object.end() || found->is_null()) ? nullptr : &*found;
    if constexpr (!IsOptional<T>::value) {
        // An always-present key such as a model's "id".
        if (!value) {
            throw ModelJsonTypeError(QString::fromUtf8(key));
        }
        out = readPresent<T>(*value, key);
    } else {
        using V = typename T::value_type;
        out.reset();
        if (!value) {
            return;
        }
        if constexpr (CatalogueEnum<V>) {
            // Unknown names (and non-texts) read as absent: newer back ends may add values.
            if (value->is_string()) {
                out = enumFromName<V>(std::string_view(value->get_ref<const std::string &>()));
            }
        } else if constexpr (IsRecordList<V>::value) {
            if (!value->is_array()) {
                return;
            }
            V list;
            list.reserve(qsizetype(value->size()));
            for (const auto &element : *value) {
                if (!element.is_null()) {
                    list.append(readPresent<typename V::value_type>(element, key));
                }
            }
            out = std::move(list);
        } else {
            out = readPresent<V>(*value, key);
        }
    }
}

// ---- text form -----------------------------------------------------------------------

template <typename T>
QString textOf(const T &value)
{
    if constexpr (IsOptional<T>::value) {
        return value ? textOf(*value) : QStringLiteral("null");
    } else if constexpr (std::is_same_v<T, QString>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return value.toString();
    } else if constexpr (std::is_same_v<T, Timestamp>) {
        return QString::number(value.seconds);
    } else if constexpr (CatalogueEnum<T>) {
        return enumName(value);
    } else if constexpr (IsList<T>::value) {
        QStringList parts;
        for (const auto &element : value) {
            parts.append(textOf(element));
        }
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    } else {
        return value.toString();
    }
}

// ---- hashing -------------------------------------------------------------------------

template <typename T>
size_t hashOf(const T &value, size_t seed)
{
    using ::qHash;
    if constexpr (IsOptional<T>::value) {
        return value ? hashOf(*value, seed) : qHash(quintptr(0x9e3779b9), seed);
    } else if constexpr (std::is_same_v<T, DateTime> || std::is_same_v<T, QString> || std::is_same_v<T, bool>) {
        return qHash(value, seed);
    } else if constexpr (std::is_same_v<T, Timestamp>) {
        return qHash(value.seconds, seed);
    } else if constexpr (CatalogueEnum<T>) {
        return qHash(int(value), seed);
    } else if constexpr (IsList<T>::value) {
        size_t h = qHash(value.size(), seed);
        for (const auto &element : value) {
            h = hashOf(element, h);
        }
        return h;
    } else {
        return qHash(value.hashCode(), seed);
    }
}

// ---- whole records -------------------------------------------------------------------

// Friend of every record: walks `R::visitFields` over the record's private `_d`.
struct RecordAccess {
    template <typename R>
    static Json toJson(const R &record)
    {
        Json json = Json::object();
        R::visitFields([&](const char *key, auto member, FieldRole = FieldRole::plain) {
            json[key] = writeValue(record._d.*member);
        });
        return json;
    }

    template <typename R>
    static R fromJson(const Json &json)
    {
        if (!json.is_object()) {
            throw ModelJsonTypeError(QString());
        }
        R record;
        R::visitFields([&](const char *key, auto member, FieldRole = FieldRole::plain) {
            readField(json, key, record._d.*member);
        });
        return record;
    }

    template <typename R>
    static bool equal(const R &a, const R &b)
    {
        bool same = true;
        R::visitFields([&](const char *, auto member, FieldRole role = FieldRole::plain) {
            if (role == FieldRole::plain && same && !(a._d.*member == b._d.*member)) {
                same = false;
            }
        });
        return same;
    }

    template <typename R>
    static size_t hash(const R &record)
    {
        size_t h = 0;
        R::visitFields([&](const char *, auto member, FieldRole role = FieldRole::plain) {
            if (role == FieldRole::plain) {
                h = hashOf(record._d.*member, h);
            }
        });
        return h;
    }

    template <typename R>
    static QString text(const R &record)
    {
        QStringList parts;
        R::visitFields([&](const char *key, auto member, FieldRole = FieldRole::plain) {
            parts.append(QString::fromUtf8(key) + QLatin1Char('=') + textOf(record._d.*member));
        });
        return QString::fromLatin1(R::typeName) + QStringLiteral(" {") + parts.join(QStringLiteral(", "))
               + QLatin1Char('}');
    }
};

} // namespace qv::records

// The members every record defines the same way, for its source file.
#define QV_RECORD_COMMON_MEMBERS(R)                                                          \
    R R::fromJson(const Json &json) { return records::RecordAccess::fromJson<R>(json); }     \
    Json R::toJson() const { return records::RecordAccess::toJson(*this); }                  \
    QString R::toString() const { return records::RecordAccess::text(*this); }               \
    size_t R::hashCode() const { return records::RecordAccess::hash(*this); }                \
    bool operator==(const R &a, const R &b) { return records::RecordAccess::equal(a, b); }    \
    size_t qHash(const R &value, size_t seed) noexcept { return qHashMulti(seed, value.hashCode()); }

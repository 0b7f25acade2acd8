#pragma once

#include "packages/common/models/enumerations.h"
#include "runtime/values/date_time.h"

#include <QDateTime>
#include <QMetaEnum>
#include <QString>
#include <QVariant>

#include <chrono>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

// A parameter value as it is sent: a number or a text.
using AnalyticsParameterValue = std::variant<qint64, double, QString>;
using AnalyticsParameters = std::vector<std::pair<QString, AnalyticsParameterValue>>;

namespace detail {
QString analyticsTimeText(std::chrono::system_clock::time_point instant);
QString analyticsUnsignedText(unsigned long long value);

template <typename E>
concept QtEnum = std::is_enum_v<E> && bool(QtPrivate::IsQEnumHelper<E>::Value);
} // namespace detail

// A parameter value as a caller gives it, cleaned on the spot (in the caller, so later
// changes of the caller's data do not reach the event): booleans become 1 or 0,
// numbers and texts stay, date-times become their UTC ISO-8601 text, enumeration
// members their name, an absent value "null", anything else its text form.
class AnalyticsValue {
public:
    template <std::same_as<bool> B>
    AnalyticsValue(B value) : _value(qint64(value ? 1 : 0))
    {
    }

    template <std::integral I>
        requires(!std::same_as<I, bool>)
    AnalyticsValue(I value)
    {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(qint64)) {
            // Beyond the signed range the digits are kept as text rather than wrapped.
            if (value > static_cast<unsigned long long>(std::numeric_limits<qint64>::max())) {
                _value = detail::analyticsUnsignedText(value);
                return;
            }
        }
        _value = qint64(value);
    }

    template <std::floating_point F>
    AnalyticsValue(F value) : _value(double(value))
    {
    }

    AnalyticsValue(const QString &text) : _value(text) {}
    AnalyticsValue(const char *text) : _value(QString::fromUtf8(text)) {}
    AnalyticsValue(QLatin1StringView text) : _value(QString(text)) {}
    AnalyticsValue(const std::string &text) : _value(QString::fromStdString(text)) {}

    AnalyticsValue(std::chrono::system_clock::time_point instant) : _value(detail::analyticsTimeText(instant)) {}
    AnalyticsValue(const DateTime &value);
    AnalyticsValue(const QDateTime &value);

    template <CatalogueEnum E>
    AnalyticsValue(E value) : _value(enumName(value))
    {
    }

    template <detail::QtEnum E>
        requires(!CatalogueEnum<E>)
    AnalyticsValue(E value)
        : _value(QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(int(value))))
    {
    }

    AnalyticsValue(std::nullptr_t) : _value(QStringLiteral("null")) {}
    AnalyticsValue(std::nullopt_t) : _value(QStringLiteral("null")) {}

    template <typename T>
    AnalyticsValue(const std::optional<T> &value)
        : _value(value ? AnalyticsValue(*value)._value : AnalyticsParameterValue(QStringLiteral("null")))
    {
    }

    // Anything else Qt can write as text.
    explicit AnalyticsValue(const QVariant &value) : _value(value.isNull() ? QStringLiteral("null") : value.toString()) {}

    const AnalyticsParameterValue &value() const { return _value; }

private:
    AnalyticsParameterValue _value;
};

using AnalyticsInput = std::vector<std::pair<QString, AnalyticsValue>>;

// The parameters in their order, without those whose name is empty.
AnalyticsParameters sanitizeParameters(const AnalyticsInput &parameters);

// The developer-log form of parameters: name=value pairs in order.
QString describeParameters(const AnalyticsParameters &parameters);

} // namespace qv

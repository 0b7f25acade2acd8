#include "packages/common/services/analytics/analytics_value.h"

#include <QStringList>

namespace qv {

namespace detail {

QString analyticsTimeText(std::chrono::system_clock::time_point instant)
{
    return isoUtcString(instant);
}

QString analyticsUnsignedText(unsigned long long value)
{
    return QString::number(value);
}

} // namespace detail

AnalyticsValue::AnalyticsValue(const DateTime &value)
{
    try {
        _value = detail::analyticsTimeText(value.toTimePoint());
    } catch (const DateTimeRangeError &) {
        // Beyond what the clock holds: the same instant in UTC, written out in full.
        _value = value.toUtc().toString();
    }
}

AnalyticsValue::AnalyticsValue(const QDateTime &value)
    : _value(value.isValid() ? detail::analyticsTimeText(std::chrono::system_clock::time_point(
                                   std::chrono::milliseconds(value.toMSecsSinceEpoch())))
                             : QStringLiteral("null"))
{
}

AnalyticsParameters sanitizeParameters(const AnalyticsInput &parameters)
{
    AnalyticsParameters cleaned;
    cleaned.reserve(parameters.size());
    for (const auto &[name, value] : parameters) {
        if (!name.isEmpty()) {
            cleaned.emplace_back(name, value.value());
        }
    }
    return cleaned;
}

QString describeParameters(const AnalyticsParameters &parameters)
{
    QStringList parts;
    for (const auto &[name, value] : parameters) {
        const QString text = std::visit(
            [](const auto &v) -> QString {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, QString>) {
                    return QStringLiteral("\"%1\"").arg(v);
                } else {
                    return QString::number(v);
                }
            },
            value);
        parts.append(name + u'=' + text);
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace qv

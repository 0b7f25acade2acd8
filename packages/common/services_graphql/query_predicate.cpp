#include "packages/common/services_graphql/query_predicate.h"

#include <QStringList>

namespace qv {

namespace {

QString valueText(const QueryValue &value)
{
    return std::visit(
        [](const auto &v) -> QString {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) {
                return QStringLiteral("null");
            } else if constexpr (std::is_same_v<V, bool>) {
                return v ? QStringLiteral("true") : QStringLiteral("false");
            } else if constexpr (std::is_same_v<V, QString>) {
                return v;
            } else {
                return QString::number(v);
            }
        },
        value);
}

} // namespace

QString queryComparisonName(QueryComparison comparison)
{
    switch (comparison) {
    case QueryComparison::equal: return QStringLiteral("equal");
    case QueryComparison::notEqual: return QStringLiteral("notEqual");
    case QueryComparison::lessOrEqual: return QStringLiteral("lessOrEqual");
    case QueryComparison::lessThan: return QStringLiteral("lessThan");
    case QueryComparison::greaterThan: return QStringLiteral("greaterThan");
    case QueryComparison::greaterOrEqual: return QStringLiteral("greaterOrEqual");
    case QueryComparison::between: return QStringLiteral("between");
    case QueryComparison::contains: return QStringLiteral("contains");
    case QueryComparison::beginsWith: return QStringLiteral("beginsWith");
    case QueryComparison::attributeExists: return QStringLiteral("attributeExists");
    case QueryComparison::notContains: return QStringLiteral("notContains");
    }
    return QString();
}

QueryPredicate QueryPredicate::field(QString fieldName, QueryFieldOperator comparison)
{
    return QueryPredicate(FieldPart{std::move(fieldName), std::move(comparison)});
}

QueryPredicate QueryPredicate::group(QueryPredicateGroupType type, std::vector<QueryPredicate> predicates)
{
    return QueryPredicate(GroupPart{type, std::move(predicates)});
}

QString QueryPredicate::toString() const
{
    if (const auto *field = std::get_if<FieldPart>(&_value)) {
        QString text = field->name + QLatin1Char(' ') + queryComparisonName(field->comparison.comparison)
                       + QLatin1Char(' ') + valueText(field->comparison.value);
        if (field->comparison.end) {
            text += QStringLiteral(" and ") + valueText(*field->comparison.end);
        }
        return text;
    }
    const auto &group = std::get<GroupPart>(_value);
    QStringList parts;
    for (const QueryPredicate &predicate : group.predicates) {
        parts << predicate.toString();
    }
    const QString name = group.type == QueryPredicateGroupType::and_  ? QStringLiteral("and")
                         : group.type == QueryPredicateGroupType::or_ ? QStringLiteral("or")
                                                                      : QStringLiteral("not");
    return name + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QueryPredicate QueryField::between(QueryValue start, QueryValue end) const
{
    return QueryPredicate::field(_name, QueryFieldOperator{QueryComparison::between, std::move(start), std::move(end)});
}

QueryPredicate QueryField::make(QueryComparison comparison, QueryValue value) const
{
    return QueryPredicate::field(_name, QueryFieldOperator{comparison, std::move(value), std::nullopt});
}

} // namespace qv

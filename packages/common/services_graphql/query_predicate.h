#pragma once

#include <QLatin1StringView>
#include <QString>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace qv {

// How a field is compared in a list filter.
enum class QueryComparison {
    equal,
    notEqual,
    lessOrEqual,
    lessThan,
    greaterThan,
    greaterOrEqual,
    between,
    contains,
    beginsWith,
    attributeExists,
    notContains, // has no GraphQL filter expression
};

// The name of a comparison, as failures name it: "notEqual".
QString queryComparisonName(QueryComparison comparison);

using QueryValue = std::variant<std::nullptr_t, bool, qint64, double, QString>;

// One comparison: its kind and value; `between` also has an upper end.
struct QueryFieldOperator {
    QueryComparison comparison = QueryComparison::equal;
    QueryValue value;
    std::optional<QueryValue> end;
};

enum class QueryPredicateGroupType { and_, or_, not_ };

// A filter condition: one field compared with a value, or a group of conditions.
class QueryPredicate {
public:
    static QueryPredicate field(QString fieldName, QueryFieldOperator comparison);
    static QueryPredicate group(QueryPredicateGroupType type, std::vector<QueryPredicate> predicates);

    bool isFieldPredicate() const { return std::holds_alternative<FieldPart>(_value); }
    // Field predicates only.
    const QString &fieldName() const { return std::get<FieldPart>(_value).name; }
    const QueryFieldOperator &comparison() const { return std::get<FieldPart>(_value).comparison; }

    // For diagnostics: "archived notEqual true", "and(..., ...)".
    QString toString() const;

private:
    struct FieldPart {
        QString name;
        QueryFieldOperator comparison;
    };
    struct GroupPart {
        QueryPredicateGroupType type;
        std::vector<QueryPredicate> predicates;
    };
    explicit QueryPredicate(std::variant<FieldPart, GroupPart> value) : _value(std::move(value)) {}

    std::variant<FieldPart, GroupPart> _value;
};

// A field of a model, for building predicates: QueryField(ReportTemplateEntity::ARCHIVED).ne(true).
class QueryField {
public:
    explicit QueryField(QString name) : _name(std::move(name)) {}
    explicit QueryField(QLatin1StringView name) : _name(name) {}

    QueryPredicate eq(QueryValue value) const { return make(QueryComparison::equal, std::move(value)); }
    QueryPredicate ne(QueryValue value) const { return make(QueryComparison::notEqual, std::move(value)); }
    QueryPredicate le(QueryValue value) const { return make(QueryComparison::lessOrEqual, std::move(value)); }
    QueryPredicate lt(QueryValue value) const { return make(QueryComparison::lessThan, std::move(value)); }
    QueryPredicate gt(QueryValue value) const { return make(QueryComparison::greaterThan, std::move(value)); }
    QueryPredicate ge(QueryValue value) const { return make(QueryComparison::greaterOrEqual, std::move(value)); }
    QueryPredicate between(QueryValue start, QueryValue end) const;
    QueryPredicate contains(QueryValue value) const { return make(QueryComparison::contains, std::move(value)); }
    QueryPredicate beginsWith(QueryValue value) const { return make(QueryComparison::beginsWith, std::move(value)); }
    QueryPredicate attributeExists(bool exists = true) const { return make(QueryComparison::attributeExists, exists); }
    QueryPredicate notContains(QueryValue value) const { return make(QueryComparison::notContains, std::move(value)); }

private:
    QueryPredicate make(QueryComparison comparison, QueryValue value) const;

    QString _name;
};

} // namespace qv

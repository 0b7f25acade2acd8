#include "packages/common/models/catalogue/generator/catalogue_generator.h"

#include "packages/common/models/catalogue/schema_vocabulary.h"

#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace qv::catalogue {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    throw CatalogueDataError(where + ": " + what);
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Names end up as GraphQL names and as C++ string literals; this shape keeps
// both safe without escaping.
bool isPlainName(std::string_view text)
{
    if (text.empty())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

void requireOnlyKeys(const Json &object, std::initializer_list<std::string_view> allowed,
                     const std::string &where)
{
    for (const auto &[key, value] : object.items()) {
        bool known = false;
        for (std::string_view name : allowed)
            known = known || key == name;
        if (!known)
            fail(where, "unknown key " + inQuotes(key));
    }
}

const Json &requireMember(const Json &object, const char *key, const std::string &where)
{
    if (!object.contains(key))
        fail(where, std::string("missing ") + inQuotes(key));
    return object.at(key);
}

std::string requireName(const Json &object, const char *key, const std::string &where)
{
    const Json &value = requireMember(object, key, where);
    if (!value.is_string() || !isPlainName(value.get<std::string>()))
        fail(where, inQuotes(key) + " must be a name of letters, digits and underscores");
    return value.get<std::string>();
}

bool optionalFlag(const Json &object, const char *key, const std::string &where)
{
    if (!object.contains(key))
        return false;
    if (!object.at(key).is_boolean())
        fail(where, inQuotes(key) + " must be true or false");
    return object.at(key).get<bool>();
}

const Json &requireArray(const Json &object, const char *key, const std::string &where)
{
    const Json &value = requireMember(object, key, where);
    if (!value.is_array())
        fail(where, inQuotes(key) + " must be an array");
    return value;
}

struct Catalogue {
    const Json &models;
    const Json &embeddedTypes;
};

Catalogue catalogueParts(const Json &data)
{
    const std::string where = "catalogue";
    if (!data.is_object())
        fail(where, "the data must be an object");
    requireOnlyKeys(data, {"models", "embeddedTypes"}, where);
    return {requireArray(data, "models", where), requireArray(data, "embeddedTypes", where)};
}

void validateField(const Json &field, bool inModel, const std::set<std::string> &embeddedNames,
                   const std::string &typeWhere)
{
    if (!field.is_object())
        fail(typeWhere, "every field must be an object");
    const std::string name = requireName(field, "name", typeWhere + " field");
    const std::string where = typeWhere + " field " + inQuotes(name);
    requireOnlyKeys(field, {"name", "kind", "ofType", "required", "readOnly"}, where);

    const Json &kindValue = requireMember(field, "kind", where);
    const auto kind = kindValue.is_string()
        ? vocabularyValue(fieldKindNames, kindValue.get<std::string>())
        : std::nullopt;
    if (!kind)
        fail(where, "unknown kind " + kindValue.dump());

    const bool hasOfType = field.contains("ofType");
    const std::string ofType =
        hasOfType && field.at("ofType").is_string() ? field.at("ofType").get<std::string>() : "";
    if (hasOfType && !field.at("ofType").is_string())
        fail(where, "\"ofType\" must be a text");
    switch (*kind) {
    case FieldKind::embedded:
    case FieldKind::embeddedList:
        if (!embeddedNames.count(ofType))
            fail(where, "\"ofType\" " + inQuotes(ofType) + " names no embedded type");
        break;
    case FieldKind::scalarList:
        if (ofType != "string" && ofType != "int")
            fail(where, "a scalarList needs \"ofType\" \"string\" or \"int\", not " + inQuotes(ofType));
        break;
    default:
        if (hasOfType)
            fail(where, "only embedded, embeddedList and scalarList fields take \"ofType\"");
    }

    const bool required = optionalFlag(field, "required", where);
    if (optionalFlag(field, "readOnly", where)) {
        // Only the timestamps the back end adds to a model itself are read-only.
        if (!inModel || (name != "createdAt" && name != "updatedAt") || *kind != FieldKind::dateTime
            || required)
            fail(where, "only an optional createdAt or updatedAt dateTime of a model can be read-only");
    }
}

std::set<std::string> validateFields(const Json &type, bool inModel,
                                     const std::set<std::string> &embeddedNames,
                                     const std::string &where)
{
    const Json &fields = requireArray(type, "fields", where);
    if (fields.empty())
        fail(where, "declares no fields");
    std::set<std::string> names;
    for (const Json &field : fields) {
        validateField(field, inModel, embeddedNames, where);
        const std::string name = field.at("name").get<std::string>();
        if (!names.insert(name).second)
            fail(where, "declares field " + inQuotes(name) + " twice");
    }
    return names;
}

const Json *fieldNamed(const Json &type, const std::string &name)
{
    for (const Json &field : type.at("fields")) {
        if (field.at("name") == name)
            return &field;
    }
    return nullptr;
}

void validateAuthorization(const Json &model, const std::string &where)
{
    const Json &rules = requireArray(model, "authorization", where);
    if (rules.size() != 1)
        fail(where, "needs exactly one authorization rule, has " + std::to_string(rules.size()));
    const Json &rule = rules.front();
    const std::string ruleWhere = where + " authorization rule";
    if (!rule.is_object())
        fail(ruleWhere, "must be an object");
    requireOnlyKeys(rule, {"strategy", "provider", "ownerField", "identityClaim", "operations"},
                    ruleWhere);

    const Json &strategyValue = requireMember(rule, "strategy", ruleWhere);
    const auto strategy = strategyValue.is_string()
        ? vocabularyValue(authStrategyNames, strategyValue.get<std::string>())
        : std::nullopt;
    if (!strategy)
        fail(ruleWhere, "unknown strategy " + strategyValue.dump());
    const Json &providerValue = requireMember(rule, "provider", ruleWhere);
    if (!providerValue.is_string()
        || !vocabularyValue(authProviderNames, providerValue.get<std::string>()))
        fail(ruleWhere, "unknown provider " + providerValue.dump());

    if (*strategy == AuthStrategy::owner) {
        const std::string ownerField = requireName(rule, "ownerField", ruleWhere);
        requireName(rule, "identityClaim", ruleWhere);
        const Json *field = fieldNamed(model, ownerField);
        if (!field || field->at("kind") != "string")
            fail(ruleWhere, "owner field " + inQuotes(ownerField) + " is not a string field of the model");
    } else if (rule.contains("ownerField") || rule.contains("identityClaim")) {
        fail(ruleWhere, "only an owner rule names an owner field and identity claim");
    }

    const Json &operations = requireArray(rule, "operations", ruleWhere);
    if (operations.empty())
        fail(ruleWhere, "allows no operation");
    int previous = -1;
    for (const Json &operationValue : operations) {
        const auto operation = operationValue.is_string()
            ? vocabularyValue(modelOperationNames, operationValue.get<std::string>())
            : std::nullopt;
        if (!operation)
            fail(ruleWhere, "unknown operation " + operationValue.dump());
        if (static_cast<int>(*operation) <= previous)
            fail(ruleWhere, "operations must be distinct and in the order create, update, delete, read");
        previous = static_cast<int>(*operation);
    }
}

void validateIndexes(const Json &model, const std::set<std::string> &fieldNames,
                     const std::string &where)
{
    bool hasPrimaryKey = false;
    std::set<std::string> indexNames;
    if (model.contains("indexes")) {
        const Json &indexes = requireArray(model, "indexes", where);
        for (const Json &index : indexes) {
            if (!index.is_object())
                fail(where, "every index must be an object");
            const bool named = index.contains("name");
            const std::string name = named ? requireName(index, "name", where + " index") : "";
            const std::string indexWhere =
                where + (named ? " index " + inQuotes(name) : std::string(" primary key"));
            requireOnlyKeys(index, {"name", "fields"}, indexWhere);
            if (named && !indexNames.insert(name).second)
                fail(indexWhere, "is declared twice");
            if (!named && hasPrimaryKey)
                fail(indexWhere, "a model has at most one index without a name");
            hasPrimaryKey = hasPrimaryKey || !named;

            const Json &fields = requireArray(index, "fields", indexWhere);
            if (fields.empty())
                fail(indexWhere, "lists no fields");
            std::set<std::string> seen;
            for (const Json &fieldValue : fields) {
                const std::string fieldName = fieldValue.is_string() ? fieldValue.get<std::string>() : "";
                if (!fieldNames.count(fieldName))
                    fail(indexWhere, "names " + fieldValue.dump() + ", which is no field of the model");
                if (!seen.insert(fieldName).second)
                    fail(indexWhere, "lists " + inQuotes(fieldName) + " twice");
                if (!named && !optionalFlag(*fieldNamed(model, fieldName), "required", indexWhere))
                    fail(indexWhere, "key field " + inQuotes(fieldName) + " must be required");
            }
        }
    }
    if (!hasPrimaryKey) {
        // Without a primary-key index the back end keys the model by "id".
        const Json *id = fieldNamed(model, "id");
        if (!id || id->at("kind") != "string" || !optionalFlag(*id, "required", where))
            fail(where, "has no primary-key index, so it needs a required string field \"id\"");
    }
}

// Validates name, plural name and order; returns the name.
std::string validateTypeHeader(const Json &type, const char *role, const std::string &previous,
                               std::set<std::string> &allNames)
{
    if (!type.is_object())
        fail(std::string(role), "every type must be an object");
    const std::string name = requireName(type, "name", role);
    const std::string where = std::string(role) + " " + inQuotes(name);
    if (!allNames.insert(name).second)
        fail(where, "the name is used twice");
    if (!previous.empty() && !(previous < name))
        fail(where, "must come after " + inQuotes(previous) + ": types are listed in ascending name order");
    const Json &plural = requireMember(type, "pluralName", where);
    const std::string expected = pluralNameOf(name);
    if (plural != expected)
        fail(where, "plural name " + plural.dump() + " breaks the plural rule, which gives "
                        + inQuotes(expected));
    return name;
}

} // namespace

void validateCatalogue(const Json &data)
{
    const Catalogue catalogue = catalogueParts(data);
    std::set<std::string> allNames;
    std::set<std::string> embeddedNames;

    // Embedded names first: fields of models and embedded types refer to them.
    std::string previous;
    for (const Json &type : catalogue.embeddedTypes) {
        previous = validateTypeHeader(type, "embedded type", previous, allNames);
        embeddedNames.insert(previous);
    }
    previous.clear();
    for (const Json &type : catalogue.models)
        previous = validateTypeHeader(type, "model", previous, allNames);

    for (const Json &type : catalogue.embeddedTypes) {
        const std::string where = "embedded type " + inQuotes(type.at("name").get<std::string>());
        requireOnlyKeys(type, {"name", "pluralName", "fields"}, where);
        validateFields(type, false, embeddedNames, where);
    }
    for (const Json &model : catalogue.models) {
        const std::string where = "model " + inQuotes(model.at("name").get<std::string>());
        requireOnlyKeys(model, {"name", "pluralName", "fields", "indexes", "authorization"}, where);
        const auto fieldNames = validateFields(model, true, embeddedNames, where);
        validateAuthorization(model, where);
        validateIndexes(model, fieldNames, where);
    }
}

namespace {

std::string literal(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string flag(bool value) { return value ? "true" : "false"; }

// Emits the arrays of one type and returns its SchemaRow initialiser.
std::string renderType(const Json &type, const std::string &id, std::ostringstream &out)
{
    const std::string name = type.at("name").get<std::string>();
    out << "// " << name << "\n";

    std::string authorization = "{}";
    if (type.contains("authorization")) {
        const Json &rule = type.at("authorization").front();
        out << "constexpr ModelOperation " << id << "_operations[] = {";
        for (const Json &operation : rule.at("operations"))
            out << "modelOperationNamed(" << operation.dump() << "), ";
        out << "};\n";
        out << "constexpr AuthorizationRow " << id << "_authorization[] = {{"
            << "authStrategyNamed(" << rule.at("strategy").dump() << "), "
            << "authProviderNamed(" << rule.at("provider").dump() << "), "
            << literal(rule.value("ownerField", "")) << ", "
            << literal(rule.value("identityClaim", "")) << ", " << id << "_operations}};\n";
        authorization = id + "_authorization";
    }

    std::string indexes = "{}";
    if (type.contains("indexes") && !type.at("indexes").empty()) {
        std::size_t position = 0;
        for (const Json &index : type.at("indexes")) {
            out << "constexpr std::string_view " << id << "_index" << position++ << "[] = {";
            for (const Json &field : index.at("fields"))
                out << field.dump() << ", ";
            out << "};\n";
        }
        out << "constexpr IndexRow " << id << "_indexes[] = {\n";
        position = 0;
        for (const Json &index : type.at("indexes")) {
            out << "    {" << flag(index.contains("name")) << ", " << literal(index.value("name", ""))
                << ", " << id << "_index" << position++ << "},\n";
        }
        out << "};\n";
        indexes = id + "_indexes";
    }

    out << "constexpr FieldRow " << id << "_fields[] = {\n";
    for (const Json &field : type.at("fields")) {
        const std::string kind = field.at("kind").get<std::string>();
        const bool isList = kind == "scalarList" || kind == "embeddedList";
        out << "    {" << field.at("name").dump() << ", fieldKindNamed(" << literal(kind) << "), "
            << literal(field.value("ofType", "")) << ", " << flag(field.value("required", false))
            << ", " << flag(isList) << ", " << flag(field.value("readOnly", false)) << "},\n";
    }
    out << "};\n\n";

    return "{" + literal(name) + ", " + literal(pluralNameOf(name)) + ", " + authorization + ", "
        + indexes + ", " + id + "_fields}";
}

void renderList(const Json &types, const std::string &prefix, const std::string &rowsName,
                std::ostringstream &out)
{
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < types.size(); ++i)
        rows.push_back(renderType(types.at(i), prefix + std::to_string(i), out));
    out << "constexpr SchemaRow " << rowsName << "[] = {\n";
    for (const std::string &row : rows)
        out << "    " << row << ",\n";
    out << "};\n\n";
}

} // namespace

std::string renderCatalogueSource(const Json &data)
{
    validateCatalogue(data);
    std::ostringstream out;
    out << "// Generated from the catalogue data by the catalogue generator; do not edit.\n"
        << "#include \"packages/common/models/catalogue/catalogue_rows.h\"\n\n"
        << "namespace qv::catalogue {\n\nnamespace {\n\n";
    renderList(data.at("models"), "model", "allModelRows", out);
    renderList(data.at("embeddedTypes"), "embedded", "allEmbeddedRows", out);
    out << "} // namespace\n\n"
        << "std::span<const SchemaRow> modelRows() { return allModelRows; }\n"
        << "std::span<const SchemaRow> embeddedRows() { return allEmbeddedRows; }\n\n"
        << "} // namespace qv::catalogue\n";
    return out.str();
}

} // namespace qv::catalogue

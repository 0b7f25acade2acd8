#include "packages/localization/catalogue_root.h"

#include "packages/localization/localization_errors.h"
#include "packages/localization/plural_rules.h"

#include <algorithm>

namespace qv {
namespace {

// Links are checked for cycles when the catalogue is generated; this only stops a
// corrupted table from recursing without end.
constexpr int maxLinkDepth = 32;

QStringView viewOf(std::u16string_view text)
{
    return QStringView(text.data(), qsizetype(text.size()));
}

const Argument &argumentOf(const EntryDef &def, int index, const Arguments &arguments)
{
    const auto found = arguments.constFind(viewOf(def.params[index]).toString());
    if (found == arguments.constEnd()) {
        throw CatalogueArgumentError("A catalogue entry was called without one of its parameters.");
    }
    return *found;
}

const TextArg &textArgumentOf(const EntryDef &def, int index, const Arguments &arguments)
{
    const auto *value = std::get_if<TextArg>(&argumentOf(def, index, arguments));
    if (!value) {
        throw CatalogueArgumentError("A catalogue entry was given a span where it expects a value.");
    }
    return *value;
}

} // namespace

QStringList EntryBuilder::parameters() const
{
    QStringList names;
    for (int i = 0; i < _def->paramCount; ++i) {
        names.append(viewOf(_def->params[i]).toString());
    }
    return names;
}

QString EntryBuilder::text(const Arguments &arguments) const
{
    if (_def->kind == EntryKind::Rich) {
        throw CatalogueArgumentError("A rich catalogue entry gives spans, not a text.");
    }
    return _root->evaluateText(*_def, *_table, arguments, 0);
}

TextSpanPtr EntryBuilder::rich(const Arguments &arguments) const
{
    if (_def->kind != EntryKind::Rich) {
        throw CatalogueArgumentError("Only a rich catalogue entry gives spans.");
    }
    return _root->evaluateRich(*_def, *_table, arguments);
}

CatalogueRoot::CatalogueRoot(const Catalogue &catalogue, AppLocale locale)
    : _catalogue(catalogue),
      _base{AppLocale::de, catalogue.tables[AppLocale::de]},
      _own{locale, catalogue.tables[locale]}
{
}

CatalogueRoot::~CatalogueRoot() = default;

std::optional<CatalogueEntry> CatalogueRoot::operator[](QStringView key) const
{
    const KeySet &keys = *_catalogue.keys;
    const int *begin = keys.sortedOrder;
    const int *end = keys.sortedOrder + keys.count;
    const int *found = std::lower_bound(begin, end, key, [&](int index, QStringView wanted) {
        return viewOf(keys.keys[index]).compare(wanted, Qt::CaseSensitive) < 0;
    });
    if (found == end || viewOf(keys.keys[*found]) != key) {
        return std::nullopt;
    }
    const Resolved entry = resolve(*found);
    if (!entry.def) {
        return std::nullopt;
    }
    if (entry.def->kind == EntryKind::Text) {
        return CatalogueEntry(evaluateText(*entry.def, *entry.table, {}, 0));
    }
    return CatalogueEntry(EntryBuilder(this, entry.def, entry.table));
}

CatalogueRoot::Resolved CatalogueRoot::resolve(int key) const
{
    for (const TranslationMetadata *record : {&_own, &_base}) {
        if (record->lookup->entries && record->lookup->entries[key]) {
            return {record->lookup->entries[key], record->lookup};
        }
    }
    return {nullptr, nullptr};
}

QString CatalogueRoot::readText(int key) const
{
    return readText(key, {});
}

QString CatalogueRoot::readText(int key, const Arguments &arguments) const
{
    const Resolved entry = resolve(key);
    if (!entry.def) {
        return {};
    }
    return evaluateText(*entry.def, *entry.table, arguments, 0);
}

TextSpanPtr CatalogueRoot::readRich(int key, const Arguments &arguments) const
{
    const Resolved entry = resolve(key);
    if (!entry.def) {
        return std::make_shared<const TextSpan>();
    }
    return evaluateRich(*entry.def, *entry.table, arguments);
}

TextMap CatalogueRoot::readMap(std::initializer_list<std::pair<QString, int>> members) const
{
    TextMap map;
    for (const auto &[name, key] : members) {
        map.append({name, readText(key)});
    }
    return map;
}

QString CatalogueRoot::evaluateText(const EntryDef &def, const LocaleTable &table, const Arguments &arguments,
                                    int depth) const
{
    if (def.kind != EntryKind::Plural) {
        return render(def.text, def, table, arguments, depth);
    }
    const auto count = textArgumentOf(def, def.selector, arguments).number();
    if (!count) {
        throw CatalogueArgumentError("The count of a plural catalogue entry must be a number.");
    }
    const PluralRule rule = pluralRuleFor(viewOf(table.languageCode));
    const PluralForms forms{def.zero.present(), def.one.present(), false};
    switch (rule ? rule(*count, forms) : PluralCategory::other) {
    case PluralCategory::zero: return render(def.zero, def, table, arguments, depth);
    case PluralCategory::one: return render(def.one, def, table, arguments, depth);
    case PluralCategory::many:
    case PluralCategory::other: break;
    }
    return render(def.other, def, table, arguments, depth);
}

QString CatalogueRoot::render(const Template &pieces, const EntryDef &def, const LocaleTable &, const Arguments &arguments,
                              int depth) const
{
    QString result;
    for (int i = 0; i < pieces.count; ++i) {
        const Piece &piece = pieces.pieces[i];
        switch (piece.kind) {
        case PieceKind::Fixed: result += viewOf(piece.text); break;
        case PieceKind::Param: result += textArgumentOf(def, piece.index, arguments).text(); break;
        case PieceKind::Link: result += readLinked(piece.index, def, arguments, depth); break;
        }
    }
    return result;
}

QString CatalogueRoot::readLinked(int key, const EntryDef &caller, const Arguments &arguments, int depth) const
{
    if (depth >= maxLinkDepth) {
        throw LocalizationError("Catalogue entries link to each other in a cycle.");
    }
    const Resolved linked = resolve(key);
    if (!linked.def) {
        return {};
    }
    // A quoted entry with parameters takes the caller's values of the same names.
    Arguments passed;
    for (int i = 0; i < linked.def->paramCount; ++i) {
        const QString name = viewOf(linked.def->params[i]).toString();
        bool declared = false;
        for (int j = 0; j < caller.paramCount; ++j) {
            declared = declared || caller.params[j] == linked.def->params[i];
        }
        const auto found = arguments.constFind(name);
        if (declared && found != arguments.constEnd()) {
            passed.insert(name, *found);
        }
    }
    return evaluateText(*linked.def, *linked.table, passed, depth + 1);
}

TextSpanPtr CatalogueRoot::evaluateRich(const EntryDef &def, const LocaleTable &table, const Arguments &arguments) const
{
    QList<TextSpanPtr> children;
    for (int i = 0; i < def.text.count; ++i) {
        const Piece &piece = def.text.pieces[i];
        switch (piece.kind) {
        case PieceKind::Fixed: {
            TextSpanPtr &span = _fixedSpans[&piece];
            if (!span) {
                span = makeTextSpan(viewOf(piece.text).toString());
            }
            children.append(span);
            break;
        }
        case PieceKind::Param: {
            const auto *span = std::get_if<TextSpanPtr>(&argumentOf(def, piece.index, arguments));
            if (!span || !*span) {
                throw CatalogueArgumentError("A rich catalogue entry expects spans as its parameters.");
            }
            children.append(*span);
            break;
        }
        case PieceKind::Link: children.append(makeTextSpan(readLinked(piece.index, def, arguments, 0))); break;
        }
    }
    (void)table;
    return std::make_shared<const TextSpan>(std::nullopt, std::move(children));
}

} // namespace qv

#pragma once

#include "packages/localization/app_locale.h"
#include "packages/localization/catalogue_data.h"
#include "packages/localization/text_arg.h"
#include "packages/localization/text_span.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <variant>

namespace qv {

class CatalogueRoot;

// A root's locale record: the locale and the table its flat lookup reads.
struct TranslationMetadata {
    AppLocale locale;
    const LocaleTable *lookup;
};

// What the flat lookup gives for an entry with parameters: a function of its
// named parameters, bound to the root it came from (which must outlive it).
class EntryBuilder {
public:
    EntryKind kind() const { return _def->kind; }
    QStringList parameters() const;
    // The text of a text or plural entry; throws CatalogueArgumentError for a rich entry.
    QString text(const Arguments &arguments) const;
    // The rich text of a rich entry; throws CatalogueArgumentError for any other entry.
    TextSpanPtr rich(const Arguments &arguments) const;

private:
    friend class CatalogueRoot;
    EntryBuilder(const CatalogueRoot *root, const EntryDef *def, const LocaleTable *table)
        : _root(root), _def(def), _table(table)
    {
    }

    const CatalogueRoot *_root;
    const EntryDef *_def;
    const LocaleTable *_table;
};

// A plain, linked or composed text, or a builder for an entry with parameters.
using CatalogueEntry = std::variant<QString, EntryBuilder>;

// Lookup and evaluation shared by every root. A translated root reads its own table
// first and the German table for keys its table lacks; links always read through the
// root, so a composed text quotes the root's own locale.
class CatalogueRoot {
public:
    virtual ~CatalogueRoot();
    CatalogueRoot(const CatalogueRoot &) = delete;
    CatalogueRoot &operator=(const CatalogueRoot &) = delete;

    // The root's own locale record (the German one on the German root).
    const TranslationMetadata &meta() const { return _own; }
    // The German record that serves the fallback.
    const TranslationMetadata &baseMeta() const { return _base; }

    // The entry of a full dotted key, or nothing for a key outside the key set
    // (group paths and map nodes included).
    std::optional<CatalogueEntry> operator[](QStringView key) const;

    // Reads by key index, for the generated typed tree.
    QString readText(int key) const;
    QString readText(int key, const Arguments &arguments) const;
    TextSpanPtr readRich(int key, const Arguments &arguments) const;
    TextMap readMap(std::initializer_list<std::pair<QString, int>> members) const;

protected:
    CatalogueRoot(const Catalogue &catalogue, AppLocale locale);

private:
    friend class EntryBuilder;

    struct Resolved {
        const EntryDef *def;
        const LocaleTable *table;
    };

    Resolved resolve(int key) const;
    QString evaluateText(const EntryDef &def, const LocaleTable &table, const Arguments &arguments, int depth) const;
    TextSpanPtr evaluateRich(const EntryDef &def, const LocaleTable &table, const Arguments &arguments) const;
    QString render(const Template &pieces, const EntryDef &def, const LocaleTable &table, const Arguments &arguments,
                   int depth) const;
    QString readLinked(int key, const EntryDef &caller, const Arguments &arguments, int depth) const;

    const Catalogue &_catalogue;
    TranslationMetadata _base;
    TranslationMetadata _own;
    // Fixed spans of rich entries are made once per root and shared by every call.
    mutable QHash<const Piece *, TextSpanPtr> _fixedSpans;
};

} // namespace qv

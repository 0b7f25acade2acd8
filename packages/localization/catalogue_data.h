#pragma once

// Shapes of the constant catalogue tables that the catalogue generator writes.
// Plain aggregates of string views so the tables live in read-only data and cost
// nothing at start-up.

#include <string_view>

namespace qv {

enum class PieceKind : unsigned char {
    Fixed, // literal text
    Param, // the parameter at `index` of the entry
    Link,  // the current text of the key at `index`, read through the same root
};

struct Piece {
    PieceKind kind;
    int index;
    std::u16string_view text;
};

// A template; `count` is -1 where a plural entry gives no form of that category.
struct Template {
    const Piece *pieces;
    int count;

    constexpr bool present() const { return count >= 0; }
};

enum class EntryKind : unsigned char {
    Text,   // plain, linked or composed text without parameters
    Params, // text with named parameters
    Plural, // one form chosen by the selector parameter
    Rich,   // spans; the parameters are spans
};

struct EntryDef {
    EntryKind kind;
    const std::u16string_view *params;
    int paramCount;
    int selector; // index into params for plural entries, else -1
    Template text; // Text, Params and Rich entries
    Template zero;
    Template one;
    Template other;
};

// One locale's table: `entries[keyIndex]` or nullptr where the locale lacks the key.
struct LocaleTable {
    std::u16string_view languageCode;
    const EntryDef *const *entries;
};

// All keys in source order, plus their indices in ascending key order for lookup.
struct KeySet {
    const std::u16string_view *keys;
    const int *sortedOrder;
    int count;
};

// The key set and the tables of de, en, fr and it (in AppLocale order).
struct Catalogue {
    const KeySet *keys;
    const LocaleTable *tables[4];
};

} // namespace qv

/*
 * Turns up to four JSON locale files into one Source whose locales agree in shape and whose links
 * are resolved. parseFile splits a file into ordered members, parseEntryValue picks each entry's
 * kind and parseTemplate cuts its text into pieces. The passes of readSource build on each other:
 * keys come from the German base, entries are filled by key index, shapes are compared, links get
 * their indexes, and then cycles are sought. The first broken rule ends the run with a
 * SourceError.
 */
#include "packages/localization/generator/catalogue_source.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <set>

namespace qv::catgen {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    throw SourceError(where + ": " + what);
}

// Accepts ASCII letters, digits and underscores; empty text is refused, and isKey relies on that.
bool isIdentifier(const std::string &text)
{
    if (text.empty()) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Checks each segment between dots. "a..b", ".a" and "a." all have an empty segment and are
// refused; for "a." the last substr starts at the end of the string, which is allowed and gives
// empty text.
bool isKey(const std::string &key)
{
    size_t start = 0;
    while (true) {
        const size_t dot = key.find('.', start);
        const std::string segment = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!isIdentifier(segment)) {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// Scans the text once and cuts it into literal, parameter and link pieces. With the parameter
// "name", "Hi {name}!" gives Fixed "Hi ", Param 0 and Fixed "!". Links are checked for form only
// and keep index -1 until readSource resolves them.
Pieces parseTemplate(const std::string &where, const std::string &text, const std::vector<std::string> &params)
{
    Pieces pieces;
    std::string fixed;
    // Joins neighbouring literal characters into one piece and emits no empty one, so "{a}{b}"
    // gives just two Param pieces.
    auto flush = [&] {
        if (!fixed.empty()) {
            pieces.push_back({Piece::Fixed, fixed, -1, {}});
            fixed.clear();
        }
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Doubled braces are tested before single ones; otherwise "{{x}}" would be read as a
        // placeholder instead of the literal "{x}".
        if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
            fixed += '{';
            ++i;
        } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
            fixed += '}';
            ++i;
        } else if (c == '}') {
            fail(where, "a single '}' in a template; write '}}' for a literal brace");
        } else if (c == '{') {
            const size_t close = text.find('}', i);
            if (close == std::string::npos) {
                fail(where, "an unclosed '{' in a template; write '{{' for a literal brace");
            }
            const std::string inner = text.substr(i + 1, close - i - 1);
            flush();
            if (!inner.empty() && inner[0] == '@') {
                const std::string link = inner.substr(1);
                if (!isKey(link)) {
                    fail(where, "'{" + inner + "}' does not name a key");
                }
                pieces.push_back({Piece::Link, {}, -1, link});
            } else {
                const auto found = std::find(params.begin(), params.end(), inner);
                if (found == params.end()) {
                    fail(where, "'{" + inner + "}' is neither a declared parameter nor a {@key} reference");
                }
                // The index counts within this entry's own params, whose order may differ from
                // another locale's.
                pieces.push_back({Piece::Param, {}, int(found - params.begin()), {}});
            }
            i = close;
        } else {
            fixed += c;
        }
    }
    flush();
    return pieces;
}

// Picks the kind of entry from the members present. The params are read first because the
// templates and the plural selector refer to them by position.
Entry parseEntryValue(const std::string &where, const Json &value)
{
    Entry entry;
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        // A bare string is not parsed as a template, so its braces are literal and need no
        // doubling. An empty one gives an entry without pieces.
        if (!text.empty()) {
            entry.text.push_back({Piece::Fixed, text, -1, {}});
        }
        return entry;
    }
    if (!value.is_object()) {
        fail(where, "an entry must be a string or an object");
    }
    static const std::set<std::string> members = {"params", "text", "plural", "forms", "rich"};
    // Unknown members are refused rather than skipped, so a misspelt name cannot pass unnoticed.
    for (const auto &[name, member] : value.items()) {
        if (!members.count(name)) {
            fail(where, "unknown member \"" + name + "\"");
        }
    }
    if (value.contains("params")) {
        const Json &params = value.at("params");
        if (!params.is_array() || params.empty()) {
            fail(where, "\"params\" must be a non-empty array of parameter names");
        }
        for (const Json &param : params) {
            if (!param.is_string() || !isIdentifier(param.get<std::string>())) {
                fail(where, "a parameter name must be an identifier");
            }
            const std::string name = param.get<std::string>();
            if (std::find(entry.params.begin(), entry.params.end(), name) != entry.params.end()) {
                fail(where, "parameter \"" + name + "\" is declared twice");
            }
            entry.params.push_back(name);
        }
    }
    const bool rich = value.contains("rich");
    if (rich && value.at("rich") != Json(true)) {
        fail(where, "\"rich\" must be true when present");
    }
    // Either member alone leads here, so an entry with just one of them is told what a plural
    // needs.
    if (value.contains("forms") || value.contains("plural")) {
        if (rich || value.contains("text")) {
            fail(where, "a plural entry has \"forms\" and no \"text\" or \"rich\"");
        }
        if (!value.contains("plural") || !value.at("plural").is_string() || !value.contains("forms")) {
            fail(where, "a plural entry needs \"plural\" (the selector) and \"forms\"");
        }
        const std::string selector = value.at("plural").get<std::string>();
        const auto found = std::find(entry.params.begin(), entry.params.end(), selector);
        if (found == entry.params.end()) {
            fail(where, "the selector \"" + selector + "\" is not a declared parameter");
        }
        entry.kind = Kind::Plural;
        entry.selector = int(found - entry.params.begin());
        const Json &forms = value.at("forms");
        if (!forms.is_object()) {
            fail(where, "\"forms\" must be an object");
        }
        for (const auto &[name, form] : forms.items()) {
            if (!form.is_string()) {
                fail(where, "plural form \"" + name + "\" must be a string");
            }
            Pieces pieces = parseTemplate(where + " (" + name + ")", form.get<std::string>(), entry.params);
            if (name == "zero") {
                entry.zero = std::move(pieces);
            } else if (name == "one") {
                entry.one = std::move(pieces);
            } else if (name == "other") {
                entry.other = std::move(pieces);
            } else {
                fail(where, "unknown plural form \"" + name + "\" (zero, one or other)");
            }
        }
        // The zero and one forms may be left out and stay unset. A form given as "" counts as
        // given and holds an empty list of pieces.
        if (!entry.other) {
            fail(where, "a plural entry must give the \"other\" form");
        }
        return entry;
    }
    if (!value.contains("text") || !value.at("text").is_string()) {
        fail(where, "the entry needs a \"text\" string");
    }
    if (rich && entry.params.empty()) {
        fail(where, "a rich entry needs \"params\"");
    }
    // Without params an entry is plain Text even when it contains links. With "params": ["n"] it
    // is Params, and adding "rich": true makes it Rich.
    entry.kind = rich ? Kind::Rich : (entry.params.empty() ? Kind::Text : Kind::Params);
    entry.text = parseTemplate(where, value.at("text").get<std::string>(), entry.params);
    return entry;
}

// Parses a locale file, keeping member order and refusing duplicate keys.
std::vector<std::pair<std::string, Json>> parseFile(const std::string &code, const std::string &content)
{
    std::set<std::string> seen;
    std::string duplicate;
    Json::parser_callback_t check = [&](int depth, nlohmann::json::parse_event_t event, Json &parsed) {
        // Depth 1 covers the keys of the top object; members inside an entry, such as "text", sit
        // deeper and may recur from entry to entry.
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            const std::string key = parsed.get<std::string>();
            // Repeats must be caught while parsing, because the finished object holds each key
            // once. The first is only noted here, so that broken JSON is reported before it.
            if (!seen.insert(key).second && duplicate.empty()) {
                duplicate = key;
            }
        }
        return true;
    };
    Json document;
    try {
        document = Json::parse(content, check);
    } catch (const nlohmann::json::exception &error) {
        fail(code + ".json", std::string("not valid JSON: ") + error.what());
    }
    if (!duplicate.empty()) {
        fail(code + ".json", "key \"" + duplicate + "\" appears twice");
    }
    if (!document.is_object()) {
        fail(code + ".json", "the top level must be an object of dotted keys");
    }
    std::vector<std::pair<std::string, Json>> members;
    for (auto &[key, value] : document.items()) {
        members.emplace_back(key, value);
    }
    return members;
}

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::Text: return "text";
    case Kind::Params: return "text with parameters";
    case Kind::Plural: return "plural";
    case Kind::Rich: return "rich";
    }
    return "?";
}

// The pointers lead into the entry itself, so readSource can write link indexes through them; they
// hold only while the entry stays in place. Plural forms that were not given are left out.
std::vector<Pieces *> templatesOf(Entry &entry)
{
    std::vector<Pieces *> result;
    if (entry.kind == Kind::Plural) {
        for (auto *form : {&entry.zero, &entry.one, &entry.other}) {
            if (*form) {
                result.push_back(&**form);
            }
        }
    } else {
        result.push_back(&entry.text);
    }
    return result;
}

} // namespace

// Checks one entry on its own. The key serves just as the location in messages, and links stay
// unresolved because there is no key set to look them up in.
Entry parseEntry(const std::string &key, const std::string &jsonValue)
{
    Json value;
    try {
        value = Json::parse(jsonValue);
    } catch (const nlohmann::json::exception &error) {
        fail(key, std::string("not valid JSON: ") + error.what());
    }
    return parseEntryValue(key, value);
}

Source readSource(const std::array<std::optional<std::string>, 4> &files)
{
    Source source;
    for (size_t l = 0; l < 4; ++l) {
        source.locales[l].code = localeCodes[l];
        source.locales[l].present = files[l].has_value();
    }
    if (!files[0]) {
        // Without the base locale there is no key set; every table stays empty.
        return source;
    }
    const auto base = parseFile("de", *files[0]);
    for (const auto &[key, value] : base) {
        if (!isKey(key)) {
            fail("de.json", "\"" + key + "\" is not a dotted key of identifiers");
        }
        // The index is the key's place in de.json and ties it to its entry in each locale.
        // parseFile has refused repeats, so each emplace inserts and keyIndex stays in step with
        // keys.
        source.keyIndex.emplace(key, int(source.keys.size()));
        source.keys.push_back(key);
    }
    // A key that is also the path of a group would make its entry unreachable by the typed tree.
    for (const std::string &key : source.keys) {
        // Tries each prefix that ends before a dot: for "menu.file.open" these are "menu" and
        // "menu.file".
        for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
            if (source.keyIndex.count(key.substr(0, dot))) {
                fail("de.json", "\"" + key.substr(0, dot) + "\" is both a key and a group");
            }
        }
    }
    for (size_t l = 0; l < 4; ++l) {
        LocaleSource &locale = source.locales[l];
        // Sized for absent locales too, so the later passes can index any locale by key and find
        // an empty entry where a translation is missing.
        locale.entries.resize(source.keys.size());
        if (!files[l]) {
            continue;
        }
        const auto members = l == 0 ? base : parseFile(locale.code, *files[l]);
        for (const auto &[key, value] : members) {
            const auto found = source.keyIndex.find(key);
            if (found == source.keyIndex.end()) {
                // A key that de.json lacks is no error; it is collected in the result and its
                // value is not checked as an entry.
                locale.unknownKeys.push_back(key);
                continue;
            }
            locale.entries[found->second] = parseEntryValue(locale.code + ".json: " + key, value);
        }
    }

    // Kinds and parameter names agree with the base locale.
    const LocaleSource &de = source.locales[0];
    for (size_t l = 1; l < 4; ++l) {
        const LocaleSource &locale = source.locales[l];
        for (size_t k = 0; k < source.keys.size(); ++k) {
            if (!locale.entries[k]) {
                continue;
            }
            const Entry &own = *locale.entries[k];
            const Entry &baseEntry = *de.entries[k];
            const std::string where = locale.code + ".json: " + source.keys[k];
            if (own.kind != baseEntry.kind) {
                fail(where, std::string("is ") + kindName(own.kind) + " but " + kindName(baseEntry.kind) + " in de.json");
            }
            // Compared as sets, so a translation may declare its parameters in another order.
            std::set<std::string> ownParams(own.params.begin(), own.params.end());
            std::set<std::string> baseParams(baseEntry.params.begin(), baseEntry.params.end());
            if (ownParams != baseParams) {
                fail(where, "its parameter names differ from de.json");
            }
            // Compared by name for the same reason: index 0 here may be index 1 in de.json.
            if (own.kind == Kind::Plural && own.params[own.selector] != baseEntry.params[baseEntry.selector]) {
                fail(where, "its plural selector differs from de.json");
            }
        }
    }

    // Links: known keys, suitable kinds, and no cycles in any locale (with the base fallback).
    for (size_t l = 0; l < 4; ++l) {
        // The base comes first, and its links must be resolved before another locale is walked,
        // since visit follows base entries where a translation is missing.
        LocaleSource &locale = source.locales[l];
        for (size_t k = 0; k < source.keys.size(); ++k) {
            if (!locale.entries[k]) {
                continue;
            }
            Entry &entry = *locale.entries[k];
            const std::string where = locale.code + ".json: " + source.keys[k];
            for (Pieces *pieces : templatesOf(entry)) {
                for (Piece &piece : *pieces) {
                    if (piece.type != Piece::Link) {
                        continue;
                    }
                    const auto target = source.keyIndex.find(piece.link);
                    if (target == source.keyIndex.end()) {
                        fail(where, "{@" + piece.link + "} names no key of the key set");
                    }
                    piece.index = target->second;
                    // Read from the base because the target may be untranslated in this locale;
                    // the pass above made sure that kinds and parameter names agree.
                    const Entry &linked = *de.entries[target->second];
                    if (linked.kind == Kind::Rich) {
                        fail(where, "{@" + piece.link + "} refers to a rich entry");
                    }
                    if (linked.kind != Kind::Text && entry.kind == Kind::Rich) {
                        fail(where, "a rich entry cannot quote {@" + piece.link + "}, which takes parameters");
                    }
                    // Parameters are matched by name: if the target takes "count", this entry must
                    // declare "count" as well.
                    for (const std::string &param : linked.params) {
                        if (std::find(entry.params.begin(), entry.params.end(), param) == entry.params.end()) {
                            fail(where, "{@" + piece.link + "} needs parameter \"" + param + "\", which this entry lacks");
                        }
                    }
                }
            }
        }
        std::vector<int> state(source.keys.size(), 0); // 0 new, 1 on the path, 2 done
        // Walks depth first along the links. If a links to b and b to a, the walk marks a, then b,
        // then meets a still marked 1 and fails. A target reached again by a separate route is
        // already 2 and returns at once.
        std::function<void(int)> visit = [&](int k) {
            if (state[k] == 2) {
                return;
            }
            if (state[k] == 1) {
                fail(locale.code + ".json: " + source.keys[k], "its links form a cycle");
            }
            state[k] = 1;
            // Because the fallback is part of the walk, a cycle that runs partly through
            // translated and partly through base entries is found too.
            Entry &entry = locale.entries[k] ? *locale.entries[k] : *source.locales[0].entries[k];
            for (Pieces *pieces : templatesOf(entry)) {
                for (const Piece &piece : *pieces) {
                    if (piece.type == Piece::Link) {
                        visit(piece.index);
                    }
                }
            }
            state[k] = 2;
        };
        // Starting from every key also reaches cycles that no earlier walk touched.
        for (size_t k = 0; k < source.keys.size(); ++k) {
            visit(int(k));
        }
    }
    return source;
}

} // namespace qv::catgen

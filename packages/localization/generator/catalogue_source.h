#pragma once

// Reading and checking the per-locale catalogue files. Used by the catalogue
// generator at build time; it has no Qt dependency so it can run as a host tool.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::catgen {

// Thrown for any fault in the catalogue files; the message names the locale and key.
class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Kind { Text, Params, Plural, Rich };

struct Piece {
    enum Type { Fixed, Param, Link } type = Fixed;
    std::string text;  // Fixed: literal UTF-8 text
    int index = -1;    // Param: index into the entry's params; Link: key index
    std::string link;  // Link: the dotted key
};
using Pieces = std::vector<Piece>;

struct Entry {
    Kind kind = Kind::Text;
    std::vector<std::string> params;
    int selector = -1;
    Pieces text;
    std::optional<Pieces> zero;
    std::optional<Pieces> one;
    std::optional<Pieces> other;
};

inline constexpr std::array<const char *, 4> localeCodes = {"de", "en", "fr", "it"};

struct LocaleSource {
    std::string code;
    bool present = false;
    std::vector<std::optional<Entry>> entries; // by key index
    std::vector<std::string> unknownKeys;      // keys outside the key set (dropped)
};

struct Source {
    std::vector<std::string> keys; // the key set, in source order (from de)
    std::unordered_map<std::string, int> keyIndex;
    std::array<LocaleSource, 4> locales;
};

// Parses one entry value (a JSON text of a string or an object) of `key`.
Entry parseEntry(const std::string &key, const std::string &jsonValue);

// Reads the four files' contents (de, en, fr, it; nullopt for a missing file) and
// checks them: placeholders, links, kinds and parameter names across locales, cycles.
Source readSource(const std::array<std::optional<std::string>, 4> &files);

} // namespace qv::catgen

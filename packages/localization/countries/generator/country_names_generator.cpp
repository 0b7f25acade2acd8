// Build-time generator of the country names: reads the ISO 3166-1 list and the
// gettext catalogues of its translations (Debian's iso-codes) and writes one JSON
// document with every country's code and its names in the UI languages.
//
// country_names_generator --countries FILE --out FILE [--translations LANG=FILE]...
//
// The English name is the short common name where the list has one ("Bolivia" rather
// than "Bolivia, Plurinational State of"); a translation is looked up for that name
// first, then for the formal one. A language without a translation of a country gets
// no entry for it, and the app falls back to English there.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using Catalogue = std::map<std::string, std::string>;

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A compiled gettext catalogue: a header, then two tables of (length, offset) pairs
// for the original and translated strings, in either byte order.
Catalogue readMo(const std::string &path)
{
    const std::string data = readFile(path);
    auto word = [&data](size_t at, bool swapped) {
        if (at + 4 > data.size()) {
            throw std::runtime_error("truncated catalogue");
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.data() + at);
        return swapped ? (uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3])
                       : (uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0]);
    };
    bool swapped = false;
    if (word(0, false) != 0x950412deu) {
        swapped = true;
        if (word(0, true) != 0x950412deu) {
            throw std::runtime_error(path + " is not a gettext catalogue");
        }
    }
    const uint32_t count = word(8, swapped);
    const uint32_t originals = word(12, swapped);
    const uint32_t translations = word(16, swapped);
    auto string = [&](uint32_t table, uint32_t index) {
        const uint32_t length = word(table + index * 8, swapped);
        const uint32_t offset = word(table + index * 8 + 4, swapped);
        if (size_t(offset) + length > data.size()) {
            throw std::runtime_error("truncated catalogue");
        }
        return data.substr(offset, length);
    };
    Catalogue catalogue;
    for (uint32_t i = 0; i < count; ++i) {
        std::string original = string(originals, i);
        std::string translated = string(translations, i);
        // The empty original carries the catalogue's header; plural and context forms
        // do not occur in the country list.
        if (original.empty() || translated.empty() || original.find('\0') != std::string::npos ||
            original.find('\x04') != std::string::npos) {
            continue;
        }
        catalogue.emplace(std::move(original), std::move(translated));
    }
    return catalogue;
}

void writeIfChanged(const std::string &path, const std::string &content)
{
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream old;
            old << in.rdbuf();
            if (old.str() == content) {
                return;
            }
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace

int main(int argc, char **argv)
{
    try {
        std::string countriesPath;
        std::string outPath;
        std::vector<std::pair<std::string, std::string>> translationPaths;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            const std::string value = argv[i + 1];
            if (option == "--countries") {
                countriesPath = value;
            } else if (option == "--out") {
                outPath = value;
            } else if (option == "--translations" && value.find('=') != std::string::npos) {
                translationPaths.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
            } else {
                throw std::runtime_error("unknown option " + option);
            }
        }
        if (countriesPath.empty() || outPath.empty()) {
            throw std::runtime_error("usage: country_names_generator --countries FILE --out FILE [--translations LANG=FILE]...");
        }

        std::vector<std::pair<std::string, Catalogue>> catalogues;
        for (const auto &[language, path] : translationPaths) {
            catalogues.emplace_back(language, readMo(path));
        }

        const Json source = Json::parse(readFile(countriesPath));
        Json countries = Json::array();
        for (const Json &entry : source.at("3166-1")) {
            const std::string code = entry.at("alpha_2").get<std::string>();
            const std::string formal = entry.at("name").get<std::string>();
            const std::string common = entry.value("common_name", formal);
            Json names = Json::object();
            names["en"] = common;
            for (const auto &[language, catalogue] : catalogues) {
                auto found = catalogue.find(common);
                if (found == catalogue.end()) {
                    found = catalogue.find(formal);
                }
                if (found != catalogue.end()) {
                    names[language] = found->second;
                }
            }
            countries.push_back(Json{{"code", code}, {"names", names}});
        }
        if (countries.empty()) {
            throw std::runtime_error(countriesPath + " lists no countries");
        }
        writeIfChanged(outPath, Json{{"countries", countries}}.dump(1) + "\n");
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "country_names_generator: " << error.what() << "\n";
        return 1;
    }
}

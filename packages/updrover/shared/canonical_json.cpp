#include "canonical_json.h"

#include "digest.h"
#include "runtime/core/json.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv::updrover::shared {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes one code point of UTF-8 extended by the three-byte surrogate form; `pos`
// moves past it. kInvalid for malformed or overlong input.
char32_t decodeOne(const std::string &text, std::size_t &pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return kInvalid;
    }
    if (pos + length > text.size()) {
        return kInvalid;
    }
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            return kInvalid;
        }
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF) {
        return kInvalid;
    }
    pos += length;
    return value;
}

// The code points of a string; a surrogate pair written as two three-byte forms is
// refused, so every UTF-16 text has exactly one byte form.
std::vector<char32_t> codePoints(const std::string &text)
{
    std::vector<char32_t> points;
    points.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decodeOne(text, pos);
        if (c == kInvalid) {
            throw CanonicalJsonError("Canonical JSON text is not valid UTF-8.");
        }
        if (isLowSurrogate(c) && !points.empty() && isHighSurrogate(points.back())) {
            throw CanonicalJsonError("Canonical JSON text holds a surrogate pair in split form.");
        }
        points.push_back(c);
    }
    return points;
}

std::u16string utf16Key(const std::string &key)
{
    std::u16string units;
    units.reserve(key.size());
    for (const char32_t c : codePoints(key)) {
        if (c >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    return units;
}

void appendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void appendHexEscape(std::string &out, char32_t unit)
{
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(digits[(unit >> shift) & 0xF]);
    }
}

void writeString(std::string &out, const std::string &text)
{
    out.push_back('"');
    for (const char32_t c : codePoints(text)) {
        switch (c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\b': out += "\\b"; break;
        case U'\t': out += "\\t"; break;
        case U'\n': out += "\\n"; break;
        case U'\f': out += "\\f"; break;
        case U'\r': out += "\\r"; break;
        default:
            // A pair is decoded as one code point above U+FFFF, so any surrogate
            // reaching this point is unpaired.
            if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
                appendHexEscape(out, c);
            } else {
                appendUtf8(out, c);
            }
        }
    }
    out.push_back('"');
}

using Member = std::pair<std::u16string, const Json::object_t::value_type *>;

std::vector<Member> sortedMembers(const Json &object)
{
    std::vector<Member> members;
    members.reserve(object.size());
    for (const auto &member : *object.get_ptr<const Json::object_t *>()) {
        members.emplace_back(utf16Key(member.first), &member);
    }
    std::sort(members.begin(), members.end(), [](const Member &a, const Member &b) { return a.first < b.first; });
    return members;
}

void write(std::string &out, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto &[unused, member] : sortedMembers(value)) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            writeString(out, member->first);
            out.push_back(':');
            write(out, member->second);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto &element : value) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            write(out, element);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::string:
        writeString(out, value.get_ref<const std::string &>());
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::number_float:
        throw CanonicalJsonError("Canonical JSON holds no fractional numbers.");
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    throw CanonicalJsonError("Canonical JSON holds only objects, lists, strings, integers, booleans and null.");
}

} // namespace

std::string jsonStringFromUtf16(QStringView text)
{
    std::string out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1].unicode())) {
            const char16_t low = text[++i].unicode();
            appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

Json sortJsonValue(const Json &value)
{
    if (value.is_object()) {
        Json sorted = Json::object();
        for (const auto &[unused, member] : sortedMembers(value)) {
            sorted.emplace(member->first, sortJsonValue(member->second));
        }
        return sorted;
    }
    if (value.is_array()) {
        Json list = Json::array();
        for (const auto &element : value) {
            list.push_back(sortJsonValue(element));
        }
        return list;
    }
    return value;
}

QByteArray canonicalJsonBytes(const Json &value)
{
    std::string out;
    write(out, value);
    return QByteArray::fromStdString(out);
}

QString canonicalJsonSha256(const Json &value)
{
    return sha256DigestText(canonicalJsonBytes(value));
}

} // namespace qv::updrover::shared

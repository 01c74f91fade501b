/*
 * Replaces markup characters in a single pass over the input, so the ampersand of an entity just
 * written is not escaped again, while one already in the input is: "&lt;" becomes "&amp;lt;". The
 * uniString overloads share escapeWith and differ only in the table they pass; the stringUtil
 * versions that escape by themselves look each byte up in xmlEntityTable.
 */
#include "runtime/xmlEscape.h"

const std::map<char, std::string> xmlEntityTable = {
    {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"},
};

namespace {

// One table per text type, each built from xmlEntityTable (defined above in
// this file, so it is filled first) so the five stay the same everywhere.
template <typename Key, typename Text>
std::map<Key, Text> tableOf() {
    std::map<Key, Text> table;
    for (const auto &entry : xmlEntityTable) {
        // Going through unsigned char keeps a key from being sign-extended where char is signed;
        // '<' is 60 in every table.
        table[static_cast<Key>(static_cast<unsigned char>(entry.first))] =
            Text(entry.second.begin(), entry.second.end());
    }
    return table;
}

const std::map<unsigned char, uniString::utf8> utf8Table = tableOf<unsigned char, uniString::utf8>();
const std::map<unsigned short, uniString::utf16> utf16Table = tableOf<unsigned short, uniString::utf16>();
const std::map<uint32_t, uniString::utf32::base> utf32Table = tableOf<uint32_t, uniString::utf32::base>();

template <typename Text, typename Table>
Text escapeWith(const Text &text, const Table &table) {
    Text result;
    // A lower bound only: each replacement adds three units (&lt;) to five (&quot;).
    result.reserve(text.size());
    for (const auto unit : text) {
        const auto found = table.find(unit);
        if (found == table.end())
            result.push_back(unit);
        else
            result += found->second;
    }
    return result;
}

// Asked only about bytes that have no entity: 0x1F gives true, while 0x20 and 0x7F give false and
// are copied.
bool needsCharacterReference(unsigned char byte) {
    if (byte >= 0x80) return true;
    if (byte == 0x00 || byte == '\t' || byte == '\n' || byte == '\r') return false;
    return byte < 0x20;
}

} // namespace

namespace uniString {

utf8 escapeXML(const utf8 &text) {
    return escapeWith(text, utf8Table);
}

utf16 escapeXML(const utf16 &text) {
    return escapeWith(text, utf16Table);
}

utf32 escapeXML(const utf32 &text) {
    return utf32(escapeWith(static_cast<const utf32::base &>(text), utf32Table));
}

} // namespace uniString

namespace stringUtil {

uniString::utf8 escapeXMLText(const uniString::utf8 &text) {
    return uniString::escapeXML(uniString::repairForXml(text));
}

uniString::utf8 escapeXML(const uniString::utf8 &text) {
    std::string result;
    result.reserve(text.size());
    for (const unsigned char byte : text) {
        // Looking at single bytes cannot split a character: every byte of a multi-byte UTF-8
        // sequence is 0x80 or above, and the keys are ASCII.
        const auto found = xmlEntityTable.find(static_cast<char>(byte));
        if (found == xmlEntityTable.end())
            result.push_back(static_cast<char>(byte));
        else
            result += found->second;
    }
    return uniString::utf8(result);
}

std::string escapeXML(const std::string &text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, 0xE9 is held as -23 and would be printed as 4294967273; the
        // unsigned byte gives 233.
        const unsigned char byte = static_cast<unsigned char>(c);
        const auto found = xmlEntityTable.find(c);
        if (found != xmlEntityTable.end())
            result += found->second;
        else if (needsCharacterReference(byte))
            result += "&#" + std::to_string(static_cast<unsigned int>(byte)) + ";";
        else
            result.push_back(c);
    }
    return result;
}

} // namespace stringUtil

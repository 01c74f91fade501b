#pragma once
// Escaping of the five XML special characters (< > & ' ") for every text
// type, before a value goes into an XML or HTML document. Nothing here ever
// unescapes. The entity tables are filled once before main runs and only
// read afterwards, so any thread may escape at any time without a lock.

#include <map>
#include <string>

#include "runtime/uniString.h"

// The five characters and their entities, exactly.
extern const std::map<char, std::string> xmlEntityTable;

namespace uniString {

utf8 escapeXML(const utf8 &text);
utf16 escapeXML(const utf16 &text);
utf32 escapeXML(const utf32 &text);

} // namespace uniString

namespace stringUtil {

// The same result as uniString::escapeXML(const utf8 &).
uniString::utf8 escapeXML(const uniString::utf8 &text);
// For a text from outside (a player, an encoder) going into a document that
// declares UTF-8: bytes that are no valid UTF-8 are read as ISO 8859-1 and
// the characters XML 1.0 cannot carry (control characters but tab, LF and
// CR, U+FFFE, U+FFFF, the other noncharacters) are dropped
// (uniString::repairForXml), then the text is escaped.
uniString::utf8 escapeXMLText(const uniString::utf8 &text);
// Also writes control bytes other than tab, LF and CR, and every byte of
// 0x80 and up, as decimal character references ("&#233;"): the bytes are
// taken as ISO 8859-1. NUL, tab, LF and CR are copied.
std::string escapeXML(const std::string &text);

} // namespace stringUtil

/*
 * Encodes and decodes URL text byte by byte, with two loops that look each byte up in a 256-entry
 * table: one encodes all but a kept set, the other only a listed set. Query strings are split
 * before their pieces are decoded, so an encoded "&" or "=" stays inside its name or value. The
 * full URL text is joined from separately built parts, each with the table that suits it. Password
 * masking uses the lenient decoder only to recognise names; what it does not hide is copied as
 * written.
 */
#include "runtime/urlUtils.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace urlUtils {

namespace {

typedef std::array<bool, 256> byteSet;

// The list ends at its zero byte, so byte 0 is in no set: the keep rule encodes it and the escape
// rule passes it.
byteSet setOf(const char *members) {
    byteSet set{};
    for (const char *p = members; *p; ++p) set[static_cast<unsigned char>(*p)] = true;
    return set;
}

byteSet unionOf(const byteSet &a, const byteSet &b) {
    byteSet set{};
    for (size_t i = 0; i < set.size(); ++i) set[i] = a[i] || b[i];
    return set;
}

// The character classes of RFC 2396 and RFC 3986 that the encoders use.
struct charClasses {
    byteSet unsafe;
    byteSet reserved;
    byteSet mark;
    byteSet digits;
    byteSet letters;
    byteSet unreserved;
    byteSet unsafeOrReserved;
    byteSet unreserved3986;
    // Lacks "?" and "%": a "?" in a path becomes "%3F" and cannot start the query, and "%20"
    // becomes "%2520", so paths are expected decoded.
    byteSet pathKeep;
    // Lacks "@" and "/": an "@" inside the user info becomes "%40" and cannot be taken for the one
    // before the host.
    byteSet userInfoKeep;

    // Members are initialised in the order they are declared, whatever the order here, so each
    // union must stay declared below the sets it reads.
    charClasses()
        : unsafe(setOf(" <>#%\"{}|\\^[]`")),
          reserved(setOf(";/?:@&=+$,")),
          mark(setOf("-_.!~*'()")),
          digits(setOf("0123456789")),
          letters(setOf("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")),
          unreserved(unionOf(unionOf(letters, digits), mark)),
          unsafeOrReserved(unionOf(unsafe, reserved)),
          unreserved3986(setOf("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~")),
          pathKeep(unionOf(unreserved, setOf("/;:@&=+$,"))),
          userInfoKeep(unionOf(unreserved, setOf(";:&=+$,"))) {}
};

// Built once, on first use, and read-only from then on; a function-local
// static cannot be used before it is built, whatever the order of static
// initialisation in other files.
const charClasses &staticInit() {
    static const charClasses classes;
    return classes;
}

void appendEscaped(std::string &out, unsigned char byte) {
    // Room for "%", two digits and the terminator; an unsigned char never needs a third digit.
    // Byte 10 gives "%0A".
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned>(byte));
    out += hex;
}

// Keep rule: bytes in the set pass, every other byte is encoded.
template <typename Bytes>
std::string keepOnly(const Bytes &text, const byteSet &keep) {
    std::string out;
    out.reserve(text.size());
    for (auto c : text) {
        // The cast keeps the index within 0 to 255; where char is signed, a byte of 0x80 or more
        // would otherwise index before the table.
        unsigned char byte = static_cast<unsigned char>(c);
        if (keep[byte])
            out += static_cast<char>(byte);
        else
            appendEscaped(out, byte);
    }
    return out;
}

// Escape rule: bytes in the set are encoded, every other byte passes.
template <typename Bytes>
std::string escapeOnly(const Bytes &text, const byteSet &escape) {
    std::string out;
    out.reserve(text.size());
    for (auto c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (escape[byte])
            appendEscaped(out, byte);
        else
            out += static_cast<char>(byte);
    }
    return out;
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char kPieceEnds[] = "?&; \t\r\n";
// Shorter than the list above because a password may itself hold "?" or ";": "pass=a;b&x=1"
// becomes "pass=(hidden)&x=1", with no ";b" left showing.
const char kValueEnds[] = "& \t\r\n";
const char kHidden[] = "(hidden)";

// Decoded before the letters are lowered, so "P%41SS" becomes "PASS", then "pass", and matches.
bool isPasswordName(const std::string &rawName) {
    std::string name = unescape(rawName).toStdString();
    for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name == "pass";
}

// Whether a password parameter starts anywhere in the (decoded) text.
bool showsPassword(const std::string &text) {
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find_first_of(kPieceEnds, start), text.size());
        // With no "=" left this is npos, which is never below end, so the test fails without a
        // separate check.
        const size_t equals = text.find('=', start);
        if (equals < end && isPasswordName(text.substr(start, equals - start))) return true;
        start = end + 1;
    }
    return false;
}

std::string queryToString(const parameterList &query) {
    const byteSet &escape = staticInit().unsafeOrReserved;
    std::string out;
    for (size_t i = 0; i < query.size(); ++i) {
        if (i > 0) out += '&';
        out += escapeOnly(query[i].first, escape);
        // A name with an empty value is written bare, so parameters parsed from "a=" and from "a"
        // both come out as "a".
        if (!query[i].second.empty()) {
            out += '=';
            out += escapeOnly(query[i].second, escape);
        }
    }
    return out;
}

} // namespace

std::string escapeUnreserved(const uniString::utf8 &text) { return keepOnly(text, staticInit().unreserved3986); }

std::string escapeUnsafeAndReserved(const std::string &text) { return escapeOnly(text, staticInit().unsafeOrReserved); }

uniString::utf8 unescape(const std::string &text) {
    uniString::utf8 out;
    out.reserve(text.size());
    // At most "%" and one digit are ever pending.
    std::string pending;
    int firstDigit = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (pending.empty()) {
            if (c == '%')
                pending += ch;
            else
                out += c;
            continue;
        }
        int v = hexValue(c);
        // The length of pending tells which digit is due: "%41" stores 4 at the first, then
        // appends 4 * 16 + 1 = 65, "A". In "%4x" the "x" fails and all three bytes are copied.
        if (v >= 0 && pending.size() == 1) {
            pending += ch;
            firstDigit = v;
        } else if (v >= 0) {
            out += static_cast<unsigned char>(firstDigit * 16 + v);
            pending.clear();
        } else {
            // Not an escape after all: copied as it came, and this byte does
            // not start a new one even when it is "%".
            out += pending;
            out += c;
            pending.clear();
        }
    }
    // Text that ends inside an escape, such as "100%", keeps its tail.
    out += pending;
    return out;
}

std::string unescapeStrict(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
            ++i;
        } else if (c == '%') {
            int value = 0;
            for (size_t k = 1; k <= 2; ++k) {
                // Tested before the byte is read. Positions count from 0, and a cut-off escape
                // reports the length of the text: "a%4" names position 3.
                if (i + k >= text.size())
                    throw std::runtime_error("Bad data encoding. Incomplete escape sequence at position " +
                                             std::to_string(text.size()));
                int v = hexValue(static_cast<unsigned char>(text[i + k]));
                if (v < 0)
                    throw std::runtime_error("Bad data encoding. Expected hex digit at position " +
                                             std::to_string(i + k));
                value = value * 16 + v;
            }
            out += static_cast<char>(value);
            i += 3;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string hidePasswords(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find_first_of(kPieceEnds, at), text.size());
        const size_t equals = text.find('=', at);
        // A match needs "=" within this piece; the name and "=" are then copied as written, and
        // only the value is replaced.
        if (equals < end && isPasswordName(text.substr(at, equals - at))) {
            out.append(text, at, equals + 1 - at);
            out += kHidden;
            at = std::min(text.find_first_of(kValueEnds, equals + 1), text.size());
        } else {
            const std::string piece = text.substr(at, end - at);
            // Offsets in the decoded text do not map back to the raw piece, so "x%3Fpass=abc" is
            // replaced whole.
            out += showsPassword(unescape(piece).toStdString()) ? std::string(kHidden) : piece;
            at = end;
        }
        // Copies the separator and steps past it, which also moves the loop on when a piece is
        // empty, as in "&&".
        if (at < text.size()) out += text[at++];
    }
    return out;
}

void parseQuery(const std::string &query, parameterList &parameters) {
    parameters.clear();
    std::string rest = query;
    while (!rest.empty()) {
        std::string::size_type amp = rest.find('&');
        std::string part = rest.substr(0, amp);
        // Only the first "=" splits: "a=b=c" gives ("a", "b=c"). An empty part between two "&"
        // still adds a pair of empty texts, while a trailing "&" adds nothing.
        std::string::size_type eq = part.find('=');
        if (eq == std::string::npos)
            parameters.emplace_back(unescape(part), uniString::utf8());
        else
            parameters.emplace_back(unescape(part.substr(0, eq)), unescape(part.substr(eq + 1)));
        if (amp == std::string::npos) break;
        rest = rest.substr(amp + 1);
    }
}

void parseQuery(parameterList &parameters, const std::string &query) { parseQuery(query, parameters); }

parameterList parseQuery(const std::string &query) {
    parameterList parameters;
    parseQuery(query, parameters);
    return parameters;
}

std::string pathAndQueryToString(const urlInfo &url) {
    std::string out = keepOnly(url.m_path, staticInit().pathKeep);
    if (!url.m_queryParameters.empty()) {
        out += '?';
        out += queryToString(url.m_queryParameters);
    }
    return out;
}

std::string authorityToString(const urlInfo::location &where) {
    std::string out;
    if (!where.m_userInfo.empty()) {
        out += keepOnly(where.m_userInfo, staticInit().userInfoKeep);
        out += '@';
    }
    out += where.m_host.toStdString();
    if (!where.m_port.empty()) {
        out += ':';
        out += where.m_port;
    }
    return out;
}

std::string urlToString(const urlInfo &url) {
    return url.m_scheme + "://" + authorityToString(url.m_location) + pathAndQueryToString(url);
}

} // namespace urlUtils

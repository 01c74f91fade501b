#include "config/banList.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/accessListSupport.h"
#include "runtime/mutex.h"
#include "runtime/tagged_error.h"

banList gBanList;

namespace {

struct storedEntry {
    banList::banEntry m_entry;
    uint32_t m_address = 0; // network byte order
};

bool maskValid(int mask) { return static_cast<uint32_t>(mask) <= 255u; }

// The first three octets must be equal; of the last only the mask's bits.
bool matches(const storedEntry &e, uint32_t clientNetworkOrder) {
    const uint32_t m = static_cast<uint32_t>(e.m_entry.m_mask) | 0xFFFFFF00u;
    return (m & ntohl(e.m_address)) == (m & ntohl(clientNetworkOrder));
}

// Two entries of one mask match the same clients exactly when they agree on
// the bits that mask compares: the key a load finds duplicates by.
std::pair<int, uint32_t> matchKey(const storedEntry &e) {
    const uint32_t m = static_cast<uint32_t>(e.m_entry.m_mask) | 0xFFFFFF00u;
    return {e.m_entry.m_mask, m & ntohl(e.m_address)};
}

// Decimal as atoi reads it (0 without leading digits), but a value beyond
// int gives -1 so that it is refused as a mask instead of overflowing.
int parseMask(const uniString::utf8 &text) {
    std::string s = text.toStdString();
    errno = 0;
    long long v = strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
    return static_cast<int>(v);
}

std::string sidText(size_t sid) { return std::to_string(sid); }

} // namespace

class banList::impl {
public:
    Zorvek_namespace::mutex m_saveLock; // taken before m_lock; one file write at a time
    Zorvek_namespace::mutex m_lock;
    std::list<storedEntry> m_entries GUARDED_BY(m_lock); // insertion order

    bool findLocked(const uniString::utf8 &ip, int mask, size_t sid, bool anyMask) const REQUIRES(m_lock) {
        if (m_entries.empty()) return false;
        uint32_t client = 0;
        if (!accessList::parseAddress(ip, client)) return false;
        for (const storedEntry &e : m_entries) {
            if (e.m_entry.m_sid != sid) continue;
            if (!anyMask && e.m_entry.m_mask != mask) continue;
            if (matches(e, client)) return true;
        }
        return false;
    }

    bool loadLocked(const uniString::utf8 &fileName, size_t sid) REQUIRES(m_lock);
    // The file lines of the entries of `sid`.
    std::vector<std::string> linesLocked(size_t sid) const REQUIRES(m_lock);
};

banList::banList() : m_impl(new impl) {}
banList::~banList() = default;

void banList::add(const uniString::utf8 &ip, int mask, const uniString::utf8 &comment, size_t sid) {
    storedEntry e;
    if (!accessList::parseAddress(ip, e.m_address)) throw std::runtime_error("Invalid IP");
    if (!maskValid(mask)) throw std::runtime_error("Invalid mask");
    e.m_entry.m_ip = ip;
    e.m_entry.m_mask = mask;
    e.m_entry.m_comment = comment;
    e.m_entry.m_sid = sid;
    stackLock sl(m_impl->m_lock);
    m_impl->m_entries.push_back(e);
}

bool banList::isBanned(const uniString::utf8 &ip, size_t sid) {
    stackLock sl(m_impl->m_lock);
    return m_impl->findLocked(ip, 0, sid, true);
}

bool banList::find(const uniString::utf8 &ip, int mask, size_t sid) {
    stackLock sl(m_impl->m_lock);
    return m_impl->findLocked(ip, mask, sid, false);
}

bool banList::remove(const uniString::utf8 &ip, int mask, size_t sid, bool allOfStream) {
    stackLock sl(m_impl->m_lock);
    std::list<storedEntry> &entries = m_impl->m_entries;
    bool removed = false;
    for (auto it = entries.begin(); it != entries.end();) {
        const banEntry &e = it->m_entry;
        bool hit = allOfStream ? e.m_sid == sid : (e.m_sid == sid && e.m_mask == mask && e.m_ip == ip);
        if (!hit) {
            ++it;
            continue;
        }
        it = entries.erase(it);
        removed = true;
        if (!allOfStream) break;
    }
    return removed;
}

void banList::get(std::vector<banEntry> &entries, size_t sid) {
    stackLock sl(m_impl->m_lock);
    for (const storedEntry &e : m_impl->m_entries) {
        if (e.m_entry.m_sid == sid) entries.push_back(e.m_entry);
    }
}

// A malformed line is reported and skipped, never the end of the load: the
// lines after it would otherwise be missing from the list and, once the list
// is saved at exit, from the file as well.
bool banList::impl::loadLocked(const uniString::utf8 &fileName, size_t sid) {
    FILE *f = accessList::openListFile(fileName, "[BAN] Could not read ban file", " (" + sidText(sid) + ")");
    if (!f) return true;

    // Looking each line up in the list made a load of n lines take n^2/2
    // comparisons: seconds for a list of 20,000.
    std::set<std::pair<int, uint32_t>> present;
    for (const storedEntry &e : m_entries)
        if (e.m_entry.m_sid == sid) present.insert(matchKey(e));

    bool clean = true;
    size_t added = 0;
    size_t lineNumber = 0;
    uniString::utf8 line;
    while (accessList::readCleanLine(f, line)) {
        ++lineNumber;
        const std::string number = std::to_string(lineNumber);
        size_t first = line.find(';');
        size_t second = first == uniString::utf8::npos ? first : line.find(';', first + 1);
        if (second == uniString::utf8::npos) {
            accessList::log(Zorvek_logger::errorMessage(uniString::utf8("[BAN] Parse error in ban file ") +
                                                        fileName + " line " + number));
            clean = false;
            continue;
        }
        storedEntry e;
        e.m_entry.m_ip = line.substr(0, first);
        e.m_entry.m_mask = parseMask(line.substr(first + 1, second - first - 1));
        e.m_entry.m_comment = line.substr(second + 1);
        e.m_entry.m_sid = sid;
        if (!accessList::parseAddress(e.m_entry.m_ip, e.m_address)) {
            accessList::log(Zorvek_logger::warningMessage(uniString::utf8("[BAN] Line ") + number +
                                                          " of ban list has been ignored (bad IP)"));
            continue;
        }
        if (!maskValid(e.m_entry.m_mask)) {
            accessList::log(Zorvek_logger::warningMessage(uniString::utf8("[BAN] Line ") + number +
                                                          " of ban list has been ignored (bad MASK)"));
            continue;
        }
        if (!present.insert(matchKey(e)).second) continue;
        m_entries.push_back(e);
        ++added;
    }
    fclose(f);
    accessList::log(Zorvek_logger::infoMessage(uniString::utf8("[BAN] Banned ") + std::to_string(added) + " IP" +
                                               (added == 1 ? "" : "'s") + " (" + sidText(sid) + ")"));
    return clean;
}

std::vector<std::string> banList::impl::linesLocked(size_t sid) const {
    std::vector<std::string> lines;
    for (const storedEntry &e : m_entries) {
        if (e.m_entry.m_sid != sid) continue;
        lines.push_back(e.m_entry.m_ip.toStdString() + ";" + std::to_string(static_cast<unsigned>(e.m_entry.m_mask)) +
                        ";" + e.m_entry.m_comment.toStdString() + "\n");
    }
    return lines;
}

bool banList::load(const uniString::utf8 &fileName, size_t sid) {
    return accessList::logFailure([&] {
        if (fileName.empty()) throw tagged_error("[BAN] No ban file (" + sidText(sid) + ")");
        stackLock sl(m_impl->m_lock);
        return m_impl->loadLocked(fileName, sid);
    });
}

bool banList::save(const uniString::utf8 &fileName, size_t sid) {
    return accessList::logFailure([&] {
        const std::string name = fileName.toStdString();
        const auto copyLines = [&] {
            stackLock sl(m_impl->m_lock);
            return m_impl->linesLocked(sid);
        };
        accessList::saveLines(m_impl->m_saveLock, copyLines, name,
                              "[BAN] Could not open ban file `" + name + "' for writing (" + sidText(sid) + ")",
                              "[BAN] I/O error writing ban file");
        return true;
    });
}

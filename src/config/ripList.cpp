/*
 * Keeps the reserved addresses of all streams in one list, each entry tagged with its stream id,
 * and fills it from files or from single additions. The public methods take the list lock and work
 * on entries of the given id, while the helpers named Locked expect it to be held already. Loading
 * and saving run inside a wrapper that turns exceptions into a logged failure. A save copies its
 * lines under the list lock and writes them after releasing it, so slow disks do not hold up
 * lookups.
 */
#include "config/ripList.h"

#include <cstdio>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "config/accessListSupport.h"
#include "runtime/mutex.h"
#include "runtime/tagged_error.h"

ripList gRipList;

namespace {

struct storedEntry {
    ripList::ripEntry m_entry;
    uint32_t m_address = 0; // network byte order; serves only the validity test
};

std::string sidText(size_t sid) { return std::to_string(sid); }

} // namespace

class ripList::impl {
public:
    Zorvek_namespace::mutex m_saveLock; // taken before m_lock; one file write at a time
    Zorvek_namespace::mutex m_lock;
    std::list<storedEntry> m_entries GUARDED_BY(m_lock); // insertion order

    // Compares the address as text, not the parsed number, so two spellings of one address count
    // as different entries.
    bool findLocked(const uniString::utf8 &ip, size_t sid) const REQUIRES(m_lock) {
        for (const storedEntry &e : m_entries) {
            if (e.m_entry.m_sid == sid && e.m_entry.m_ip == ip) return true;
        }
        return false;
    }

    bool loadLocked(const uniString::utf8 &fileName, size_t sid) REQUIRES(m_lock);
    // The file lines of the entries of `sid`.
    std::vector<std::string> linesLocked(size_t sid) const REQUIRES(m_lock);
};

ripList::ripList() : m_impl(new impl) {}
ripList::~ripList() = default;

void ripList::add(const uniString::utf8 &ip, size_t sid) {
    storedEntry e;
    // Validated before the lock is taken and before the list changes, so a bad address throws with
    // nothing added.
    if (!accessList::parseAddress(ip, e.m_address)) throw std::runtime_error("Invalid IP");
    e.m_entry.m_ip = ip;
    e.m_entry.m_sid = sid;
    stackLock sl(m_impl->m_lock);
    m_impl->m_entries.push_back(e);
}

bool ripList::find(const uniString::utf8 &ip, size_t sid) {
    stackLock sl(m_impl->m_lock);
    return m_impl->findLocked(ip, sid);
}

// Walks the list once and returns whether anything was erased. Without allOfStream it stops at the
// first match, so an address added twice needs two calls to disappear.
bool ripList::remove(const uniString::utf8 &ip, size_t sid, bool allOfStream) {
    stackLock sl(m_impl->m_lock);
    std::list<storedEntry> &entries = m_impl->m_entries;
    bool removed = false;
    for (auto it = entries.begin(); it != entries.end();) {
        const ripEntry &e = it->m_entry;
        if (e.m_sid != sid || (!allOfStream && !(e.m_ip == ip))) {
            ++it;
            continue;
        }
        // erase returns the following element, which is why the loop header does not advance the
        // iterator itself.
        it = entries.erase(it);
        removed = true;
        if (!allOfStream) break;
    }
    return removed;
}

void ripList::getEntries(std::vector<ripEntry> &entries, size_t sid) {
    stackLock sl(m_impl->m_lock);
    for (const storedEntry &e : m_impl->m_entries) {
        if (e.m_entry.m_sid == sid) entries.push_back(e.m_entry);
    }
}

// Merges the file into the entries already held for sid: existing ones stay, new ones are appended
// in file order. The caller must hold the list lock throughout.
bool ripList::impl::loadLocked(const uniString::utf8 &fileName, size_t sid) {
    FILE *f = accessList::openListFile(fileName, "[RIP] Could not read rip file", " (" + sidText(sid) + ")");
    if (!f) return true;

    // A set, not a walk of the list per line: that made a load quadratic.
    std::set<uniString::utf8> present;
    for (const storedEntry &e : m_entries)
        if (e.m_entry.m_sid == sid) present.insert(e.m_entry.m_ip);

    size_t added = 0;
    size_t lineNumber = 0;
    uniString::utf8 line;
    while (accessList::readCleanLine(f, line)) {
        // Counts rejected and repeated lines too, so the number in the warning matches the
        // position among the lines read.
        ++lineNumber;
        storedEntry e;
        e.m_entry.m_ip = line;
        e.m_entry.m_sid = sid;
        if (!accessList::parseAddress(line, e.m_address)) {
            accessList::log(Zorvek_logger::warningMessage(uniString::utf8("[RIP] Line ") +
                                                          std::to_string(lineNumber) +
                                                          " of rip list has been ignored (bad IP)"));
            continue;
        }
        // insert reports false for an address that was in the list before or appeared earlier in
        // this file, so the set catches both kinds of duplicate. Two equal lines in a fresh list
        // add one entry, and the log says 1 IP.
        if (!present.insert(line).second) continue;
        m_entries.push_back(e);
        ++added;
    }
    fclose(f);
    accessList::log(Zorvek_logger::infoMessage(uniString::utf8("[RIP] Reserved ") + std::to_string(added) +
                                               " IP" + (added == 1 ? "" : "'s") + " (" + sidText(sid) + ")"));
    return true;
}

std::vector<std::string> ripList::impl::linesLocked(size_t sid) const {
    std::vector<std::string> lines;
    for (const storedEntry &e : m_entries) {
        if (e.m_entry.m_sid != sid) continue;
        lines.push_back(e.m_entry.m_ip.toStdString() + "\n");
    }
    return lines;
}

bool ripList::load(const uniString::utf8 &fileName, size_t sid) {
    return accessList::logFailure([&] {
        // Thrown inside the wrapper, so an empty name ends as a logged failure and a false result,
        // not as an exception for the caller.
        if (fileName.empty()) throw tagged_error("[RIP] No rip file (" + sidText(sid) + ")");
        stackLock sl(m_impl->m_lock);
        return m_impl->loadLocked(fileName, sid);
    });
}

bool ripList::save(const uniString::utf8 &fileName, size_t sid) {
    return accessList::logFailure([&] {
        const std::string name = fileName.toStdString();
        // Passed on as a function so that saveLines can pair the copy with the save lock. The list
        // lock lasts only for this call, and the lines it returns are independent of later
        // changes.
        const auto copyLines = [&] {
            stackLock sl(m_impl->m_lock);
            return m_impl->linesLocked(sid);
        };
        accessList::saveLines(m_impl->m_saveLock, copyLines, name,
                              "[RIP] Could not open rip file `" + name + "' for writing (" + sidText(sid) + ")",
                              "[RIP] I/O error writing rip file");
        return true;
    });
}

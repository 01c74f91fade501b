#pragma once
// The ban list: IPv4 addresses, or ranges of the last octet, refused service,
// kept apart per stream id (0 is the global list).
//
// Shared by the network threads (front door checks, admin edits and their
// saves, config reload) and the main thread (start-up load, shutdown save).
// One list lock, not recursive, guards the entries; every operation holds it
// over its whole walk and logs (queues) under it, taking no other lock. A
// save holds the list's save lock (taken first) over its file write and the
// list lock only while it copies the lines.

#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/uniString.h"

class banList {
public:
    struct banEntry {
        uniString::utf8 m_ip;      // dotted IPv4 text as given
        int m_mask = 255;          // bits of the last octet that must match
        uniString::utf8 m_comment; // free text
        size_t m_sid = 0;          // 0 for the global list
    };

    banList();
    ~banList();
    banList(const banList &) = delete;
    banList &operator=(const banList &) = delete;

    // Throws "Invalid IP" or "Invalid mask" (the address is tested first);
    // does not look for duplicates.
    void add(const uniString::utf8 &ip, int mask, const uniString::utf8 &comment, size_t sid);
    // Only the entries of `sid` count: the global list answers only for 0.
    bool isBanned(const uniString::utf8 &ip, size_t sid);
    // As isBanned, but only entries with this very mask count.
    bool find(const uniString::utf8 &ip, int mask, size_t sid);
    // With allOfStream every entry of `sid` goes; otherwise the first entry
    // with exactly this address text, mask and sid.
    bool remove(const uniString::utf8 &ip, int mask, size_t sid, bool allOfStream);
    // Appends copies of the entries of `sid` in list order.
    void get(std::vector<banEntry> &entries, size_t sid);

    // Both log their failures and report them as false; neither throws.
    bool load(const uniString::utf8 &fileName, size_t sid);
    bool save(const uniString::utf8 &fileName, size_t sid);

private:
    class impl;
    std::unique_ptr<impl> m_impl;
};

extern banList gBanList;

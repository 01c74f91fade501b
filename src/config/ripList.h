#pragma once
// The reserved-IP list: IPv4 addresses always let in, kept apart per stream
// id (0 is the global list); an entry matches only its exact address text.
//
// Shared by the network threads (front door, listener admission, admin edits
// and their saves, config reload) and the main thread (start-up load,
// shutdown save). One list lock, not recursive, guards the entries; every
// operation holds it over its whole walk and logs (queues) under it, taking
// no other lock. A save holds the list's save lock (taken first) over its
// file write and the list lock only while it copies the lines.

#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/uniString.h"

class ripList {
public:
    struct ripEntry {
        uniString::utf8 m_ip; // address text as given
        size_t m_sid = 0;     // 0 for the global list
    };

    ripList();
    ~ripList();
    ripList(const ripList &) = delete;
    ripList &operator=(const ripList &) = delete;

    // Throws "Invalid IP"; does not look for duplicates.
    void add(const uniString::utf8 &ip, size_t sid);
    bool find(const uniString::utf8 &ip, size_t sid);
    // With allOfStream every entry of `sid` goes; otherwise the first match.
    bool remove(const uniString::utf8 &ip, size_t sid, bool allOfStream);
    // Appends copies of the entries of `sid` in list order.
    void getEntries(std::vector<ripEntry> &entries, size_t sid);

    // Both log their failures and report them as false; neither throws.
    bool load(const uniString::utf8 &fileName, size_t sid);
    bool save(const uniString::utf8 &fileName, size_t sid);

private:
    class impl;
    std::unique_ptr<impl> m_impl;
};

extern ripList gRipList;

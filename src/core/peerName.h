#pragma once
// The host name of a connection's peer as log lines and pages show it. With
// `namelookups` on, the reverse look-up is still running while the
// connection already plays: until it answers, the name reads as the
// address, from then on as the name found.
//
// A small value, copied by value; the copies (the connection's handlers,
// its listener statistics record) share one text. Threads: the accepting
// thread's resolver sets it, listeners on any network thread and the admin
// pages read it; m_lock guards the text and is a leaf lock (nothing else is
// taken while it is held).

#include <memory>
#include <string>

#include "runtime/mutex.h"
#include "runtime/uniString.h"

class peerName {
public:
    // Empty: no name known (text() is then empty too).
    peerName() = default;
    // A fixed name, or the address a look-up may replace later.
    peerName(const std::string &text) : m_shared(std::make_shared<shared>(text)) {}
    peerName(const uniString::utf8 &text) : peerName(text.toStdString()) {}
    peerName(const char *text) : peerName(std::string(text)) {}

    uniString::utf8 text() const
    {
        if (!m_shared) return uniString::utf8();
        stackLock sl(m_shared->m_lock);
        return m_shared->m_text;
    }
    // Seen by every copy.
    void set(const std::string &text) const
    {
        if (!m_shared) return;
        stackLock sl(m_shared->m_lock);
        m_shared->m_text = text;
    }

private:
    struct shared {
        explicit shared(const std::string &text) : m_text(text) {}
        Zorvek_namespace::mutex m_lock;
        uniString::utf8 m_text GUARDED_BY(m_lock);
    };
    std::shared_ptr<shared> m_shared;
};

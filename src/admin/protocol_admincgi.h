#pragma once
// The administration interface: serves exactly one "/admin.cgi" request.
// It authenticates the request (the `pass` parameter or HTTP Basic), picks
// the action from `mode`, sends one reply (or none, for an authhash form
// post) and closes the connection.
//
// Lives on one network thread and is touched by no other. It owns the
// connection handed over by the front door and the log file opened for the
// log view; both close with it. Stream
// references taken by an action are released before that action returns.
// The credential maps are read under gCredentialsLock and nothing else is
// locked here: the services called lock themselves.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "config/config.h"
#include "core/connection.h"
#include "core/runnable.h"
#include "listeners/httpRequestInfo.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class protocol_admincgi : public runnable {
public:
    // Takes over the front door's connection; request: a copy of the parsed
    // request. No I/O.
    protocol_admincgi(connection &&conn, const httpRequestInfo &request);
    ~protocol_admincgi() override;
    protocol_admincgi(const protocol_admincgi &) = delete;
    protocol_admincgi &operator=(const protocol_admincgi &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_admincgi"; }

    // The whole redirect response to `url`.
    static uniString::utf8 redirectResponse(const uniString::utf8 &url);
    // Every byte of the five XML specials replaced by its entity; NUL bytes
    // are dropped, everything else is copied.
    static uniString::utf8 escapeLogText(const uint8_t *data, size_t length);
    static uniString::utf8 escapeLogText(const uniString::utf8 &text);
    // A title as a client sent it, made valid UTF-8: valid sequences are
    // kept, every other byte is read as Latin-1.
    static uniString::utf8 titleToUtf8(const uniString::utf8 &song);
    // The listener id of a kick: leading hexadecimal digits after an
    // optional "0x"; false when there are none or they do not fit.
    static bool parseKickId(const uniString::utf8 &text, uintptr_t &id);
    // Schedules a relay connector for a copy of the record; false when no
    // network thread took it.
    static bool startRelay(const config::streamConfig &record);

private:
    typedef timeSliceResult (protocol_admincgi::*state_t)();

    // ---- states, in wire order
    timeSliceResult state_DetermineAction();
    timeSliceResult state_UpdateTitle();
    timeSliceResult state_SendLogHead();
    timeSliceResult state_SendLogFile();
    timeSliceResult state_SendLogFoot();
    timeSliceResult state_Send();
    timeSliceResult state_Close();
    // True when the peer closed its end or the socket failed; reads and
    // drops anything it sent.
    bool viewerHasGone();

    // ---- request handling (protocol_admincgi.cpp)
    bool authenticate(const uniString::utf8 &pass, const uniString::utf8 &auth, int sid, bool relaxed) const;
    // A login with the server's own admin password (not a stream's). An
    // empty `adminpassword` takes the value of `password` at start-up: that
    // is how the global source password stands in for it.
    bool isGlobalAdmin(const uniString::utf8 &pass, const uniString::utf8 &auth) const;
    timeSliceResult dispatch(const uniString::utf8 &mode, int sid, bool globalAdmin);
    timeSliceResult sendMessageAndClose(const uniString::utf8 &text);
    timeSliceResult sendBuffer(const uniString::utf8 &text, state_t next);
    timeSliceResult invalidResource();
    // The 401 reply; a login that offered a credential is logged (see
    // protocol_admincgi.cpp).
    timeSliceResult unauthorized();
    uniString::utf8 param(const char *name) const;
    int intParam(const char *name, int defaultValue) const;

    // ---- actions (adminActions.cpp)
    timeSliceResult mode_kicksrc(size_t sid);
    timeSliceResult mode_kickdst(size_t sid, uintptr_t clientId);
    timeSliceResult mode_viewban(size_t sid);
    timeSliceResult mode_bandst(size_t sid, const uniString::utf8 &address, int mask);
    timeSliceResult mode_unbandst(size_t sid, const uniString::utf8 &address, int mask);
    timeSliceResult mode_viewrip(size_t sid);
    timeSliceResult mode_ripdst(size_t sid, const uniString::utf8 &address);
    timeSliceResult mode_unripdst(size_t sid, const uniString::utf8 &address);
    timeSliceResult mode_resetxml(size_t sid);
    // sid 0: the request without a stream.
    timeSliceResult mode_viewlog(size_t sid, bool tail);
    timeSliceResult mode_rotate(const uniString::utf8 &files);
    timeSliceResult mode_startrelay(size_t sid);
    // The `kickdst` parameter, when there is one, kicks that listener.
    void kickFromQuery(size_t sid) const;
    // The list a stream's list action works on: the stream's own id, or 0
    // for the lists every stream shares. The reserved list, and the ban list
    // for its page and removals, are the stream's own when it names a file
    // of its own; a ban is added to the stream's own list as soon as the
    // stream sets `streambanfile` at all.
    static size_t ownRipList(size_t sid);
    static size_t ownBanList(size_t sid);
    static size_t banListForAdding(size_t sid);

    // ---- configuration reload (adminReload.cpp)
    timeSliceResult mode_reload(bool force);

    connection m_conn;
    httpRequestInfo m_request;
    state_t m_state;
    state_t m_nextState;
    int m_titleStreamId = 1;
    FILE *m_logFile = nullptr;
    bool m_tailLog = false;
    uniString::utf8 m_logPageHead;
    uniString::utf8 m_logPageFoot;
    std::vector<uint8_t> m_readBuffer;
};

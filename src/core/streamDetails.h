#pragma once
// The descriptive and technical properties of one stream, copied by value.
// The record has no lock: inside a stream object the stream's own lock guards
// every read and write of it; copies handed out belong to the caller.

#include <cstdint>
#include <ctime>
#include <deque>
#include <vector>

#include "runtime/uniString.h"
#include "runtime/urlInfo.h"

class streamDetails {
public:
    // One title of the song history and the time it became current.
    struct historyEntry {
        uniString::utf8 m_title;
        time_t m_when = 0; // seconds since the epoch
    };

    streamDetails();

    uniString::utf8 m_name;
    uniString::utf8 m_genre;
    uniString::utf8 m_url;  // station web page
    uniString::utf8 m_plix; // messenger contacts of a legacy source
    uniString::utf8 m_kwep;
    uniString::utf8 m_irc;
    uniString::utf8 m_contentType;
    int32_t m_bitrate = 0; // kbit/s
    bool m_public = false;
    bool m_allowPublicRelay = true;
    bool m_icyReset = false;
    int32_t m_prebuffer = 0;
    int32_t m_quavType = 0; // 0 legacy, 1 Quavera 2.0, 2 Quavera 2.1; set at creation
    uint64_t m_maxPayloadSize = 0;
    int32_t m_avgBitrate = 0; // bits per second
    int32_t m_maxBitrate = 0; // bits per second
    int32_t m_dataType = 0;   // Quavera message type of the audio; set at creation
    uint64_t m_maxUsers = 0;  // the stream's own limit, 0 for none
    uniString::utf8 m_relaySourceUrl;
    uniString::utf8 m_sourceHost;
    int32_t m_sourcePort = 0;
    std::deque<historyEntry> m_songHistory; // newest first
    uniString::utf8 m_redirectUrl;          // backup server given by the directory
    uniString::utf8 m_authHash;
    urlInfo m_streamUrl;
    uniString::utf8 m_comingSoon;
    uniString::utf8 m_encoder;
    std::vector<uniString::utf8> m_nextSongs;
};

#pragma once
// Live audio through a running server, for end-to-end tests: a legacy ICY
// encoder that keeps sending, and any number of players of one stream read
// on the test's own thread, which record when each began to play and the
// longest pause in its audio since. Only 127.0.0.1 is connected to.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testSupport {

// Audio whose every byte follows from the one before, so any stretch of it
// that arrives intact can be recognised.
inline unsigned char patternByte(uint64_t i) { return static_cast<unsigned char>(i % 251); }

// An encoder on a server's legacy source port (stream 1) sending the pattern
// in pieces of `bytesPer20ms` every 20 ms until the object goes.
class icyEncoder {
public:
    icyEncoder(int sourcePort, const std::string &password, const std::string &name = "Upstream",
               size_t bytesPer20ms = 1000);
    ~icyEncoder();
    icyEncoder(const icyEncoder &) = delete;
    icyEncoder &operator=(const icyEncoder &) = delete;

    bool loggedIn() const { return m_loggedIn; }

private:
    int m_fd = -1;
    bool m_loggedIn = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class listenerSwarm {
public:
    typedef std::chrono::steady_clock clock_type;

    listenerSwarm(int port, const std::string &path) : m_port(port), m_path(path) {}
    ~listenerSwarm();
    listenerSwarm(const listenerSwarm &) = delete;
    listenerSwarm &operator=(const listenerSwarm &) = delete;

    // Connects one more player and sends its request; false when that
    // failed.
    bool add(const std::string &userAgent = "ExamplePlayer/1.0");
    // Hangs up every player.
    void closeAll();
    // Reads whatever the players were sent, for `ms`.
    void pump(int ms);
    // Pumps until the newest player plays or `ms` passed; true if it plays.
    // One told that the stream has no source yet ("ICY 401") is replaced by
    // a new one: a source that just logged in may not have made its stream.
    bool pumpUntilNewestPlays(int ms);
    // Pumps until `done` (asked every 50 ms) says true or `ms` passed; true
    // if it did.
    bool pumpUntil(const std::function<bool()> &done, int ms);

    size_t size() const { return m_players.size(); }
    // Players that got a 200 response head and audio after it.
    size_t playing() const;
    // Players still waiting for their first audio.
    size_t starting() const;
    // Over all players that play: the longest time between two arrivals of
    // audio, counted from the first audio on (the pumping so far included).
    int longestGapMs() const;
    // From connecting to the first audio, the slowest player's.
    int slowestStartMs() const;

private:
    struct player {
        int m_fd = -1;
        std::string m_userAgent;
        std::string m_head;
        bool m_headDone = false;
        bool m_refused = false;
        clock_type::time_point m_connected;
        clock_type::time_point m_lastAudio;
        bool m_playing = false;
        int m_startMs = 0;
        int m_longestGapMs = 0;
    };
    void readFrom(player &p, clock_type::time_point now);

    int m_port;
    std::string m_path;
    std::vector<player> m_players;
};

} // namespace testSupport

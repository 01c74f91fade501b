#include "support/audioTraffic.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/testSupport.h"

namespace testSupport {

namespace {

int millisecondsBetween(listenerSwarm::clock_type::time_point from, listenerSwarm::clock_type::time_point to)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

} // namespace

icyEncoder::icyEncoder(int sourcePort, const std::string &password, const std::string &name, size_t bytesPer20ms)
{
    m_fd = legacySource(sourcePort, password, "content-type:audio/mpeg\r\nicy-name:" + name + "\r\nicy-br:128\r\n");
    m_loggedIn = m_fd >= 0;
    if (!m_loggedIn) return;
    m_thread = std::thread([this, bytesPer20ms] {
        uint64_t next = 0;
        std::string chunk(bytesPer20ms, '\0');
        while (!m_stop) {
            for (char &c : chunk) c = static_cast<char>(patternByte(next++));
            if (::send(m_fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

icyEncoder::~icyEncoder()
{
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
}

listenerSwarm::~listenerSwarm() { closeAll(); }

void listenerSwarm::closeAll()
{
    for (player &p : m_players) {
        if (p.m_fd >= 0) ::close(p.m_fd);
        p.m_fd = -1;
    }
}

bool listenerSwarm::add(const std::string &userAgent)
{
    player p;
    p.m_connected = clock_type::now();
    p.m_userAgent = userAgent;
    p.m_fd = connectLoopback(m_port);
    if (p.m_fd < 0) return false;
    m_players.push_back(p);
    return sendAll(p.m_fd, "GET " + m_path + " HTTP/1.0\r\nUser-Agent: " + userAgent + "\r\n\r\n");
}

void listenerSwarm::readFrom(player &p, clock_type::time_point now)
{
    char buffer[65536];
    const ssize_t n = ::recv(p.m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) {
        if (n == 0) {
            ::close(p.m_fd);
            p.m_fd = -1;
        }
        return;
    }
    size_t audio = static_cast<size_t>(n);
    if (!p.m_headDone) {
        p.m_head.append(buffer, static_cast<size_t>(n));
        const size_t end = p.m_head.find("\r\n\r\n");
        if (end == std::string::npos) return;
        p.m_headDone = true;
        audio = p.m_head.size() - end - 4;
        p.m_refused = p.m_head.compare(0, 10, "ICY 200 OK") != 0 && p.m_head.compare(0, 12, "HTTP/1.0 200") != 0 &&
                      p.m_head.compare(0, 12, "HTTP/1.1 200") != 0;
    }
    if (audio == 0 || p.m_refused) return;
    const int sinceLast = millisecondsBetween(p.m_lastAudio, now);
    if (!p.m_playing) {
        p.m_playing = true;
        p.m_startMs = millisecondsBetween(p.m_connected, now);
    } else if (sinceLast > p.m_longestGapMs) {
        p.m_longestGapMs = sinceLast;
    }
    p.m_lastAudio = now;
}

void listenerSwarm::pump(int ms)
{
    const clock_type::time_point deadline = clock_type::now() + std::chrono::milliseconds(ms);
    std::vector<pollfd> fds;
    std::vector<player *> owners;
    for (;;) {
        fds.clear();
        owners.clear();
        for (player &p : m_players) {
            if (p.m_fd < 0) continue;
            fds.push_back({p.m_fd, POLLIN, 0});
            owners.push_back(&p);
        }
        // At least one look, however short the time asked for.
        const int left = millisecondsBetween(clock_type::now(), deadline);
        if (::poll(fds.data(), fds.size(), left <= 0 ? 0 : left < 10 ? left : 10) > 0) {
            const clock_type::time_point now = clock_type::now();
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents) readFrom(*owners[i], now);
        }
        if (clock_type::now() >= deadline) return;
    }
}

bool listenerSwarm::pumpUntilNewestPlays(int ms)
{
    const clock_type::time_point deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (!m_players.empty() && !m_players.back().m_playing && clock_type::now() < deadline) {
        player &newest = m_players.back();
        if (newest.m_refused) {
            // Told the stream has no source yet: the encoder's header lines
            // may not have made it when the player came. It asks again, as
            // a player would.
            if (newest.m_head.compare(0, 7, "ICY 401") != 0) break;
            const std::string userAgent = newest.m_userAgent;
            if (newest.m_fd >= 0) ::close(newest.m_fd);
            m_players.pop_back();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!add(userAgent)) return false;
            continue;
        }
        pump(5);
    }
    return !m_players.empty() && m_players.back().m_playing;
}

bool listenerSwarm::pumpUntil(const std::function<bool()> &done, int ms)
{
    const clock_type::time_point deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (clock_type::now() >= deadline) return false;
        pump(50);
    }
    return true;
}

size_t listenerSwarm::playing() const
{
    size_t n = 0;
    for (const player &p : m_players)
        if (p.m_playing && p.m_fd >= 0) ++n;
    return n;
}

size_t listenerSwarm::starting() const
{
    size_t n = 0;
    for (const player &p : m_players)
        if (!p.m_playing && !p.m_refused && p.m_fd >= 0) ++n;
    return n;
}

int listenerSwarm::longestGapMs() const
{
    int longest = 0;
    const clock_type::time_point now = clock_type::now();
    for (const player &p : m_players) {
        if (!p.m_playing) continue;
        // A player that has gone quiet counts up to now.
        const int quiet = millisecondsBetween(p.m_lastAudio, now);
        longest = std::max(longest, std::max(p.m_longestGapMs, quiet));
    }
    return longest;
}

int listenerSwarm::slowestStartMs() const
{
    int slowest = 0;
    for (const player &p : m_players)
        if (p.m_playing) slowest = std::max(slowest, p.m_startMs);
    return slowest;
}

} // namespace testSupport

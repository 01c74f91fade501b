#pragma once
// A real logger thread for the length of a test that keeps every line it was
// given, so a test can check what a component logged and with which type.
// One at a time: it installs itself as the process-wide logger. Install it
// before any runner starts and let it go after they are gone.
//
// Two ways to read it. Code on another thread logs whenever it gets there, so
// lines(), has() and waitFor() look at what arrived so far and leave the
// logger running. Code on the test's own thread has logged before the check,
// so hasLine(), contains(), typedLines() and textsOf() first call finish():
// that ends the logger thread once it handled everything queued, which makes
// the lines complete; anything logged after it is dropped.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logger.h"

namespace testSupport {

class logCapture {
public:
    struct line {
        int type;
        std::string text;
    };

    logCapture()
    {
        m_logger = new Tthread<Zorvek_logger::logger>();
        m_logger->addElement(new element(*this));
        m_logger->start();
        Zorvek_logger::g_logger = m_logger;
    }

    ~logCapture()
    {
        finish();
        delete m_logger;
    }

    logCapture(const logCapture &) = delete;
    logCapture &operator=(const logCapture &) = delete;

    void finish()
    {
        if (m_finished) return;
        m_logger->log(Zorvek_logger::stopMessage());
        m_logger->join();
        Zorvek_logger::g_logger = nullptr;
        m_finished = true;
    }

    std::vector<line> lines()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }

    // True once a line of the type holding the text arrived (type 0: any).
    bool waitFor(const std::string &text, int type = 0, int timeoutMs = 3000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (has(text, type)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool has(const std::string &text, int type = 0)
    {
        for (const line &l : lines())
            if ((type == 0 || l.type == type) && l.text.find(text) != std::string::npos) return true;
        return false;
    }

    // True when a line of the type reads exactly the text.
    bool hasLine(int type, const std::string &text)
    {
        finish();
        for (const line &l : lines())
            if (l.type == type && l.text == text) return true;
        return false;
    }

    // Every line as its type letter, a colon and the text ("E:..."), so one
    // comparison checks both.
    std::vector<std::string> typedLines()
    {
        finish();
        std::vector<std::string> out;
        for (const line &l : lines()) out.push_back(std::string(1, static_cast<char>(l.type)) + ":" + l.text);
        return out;
    }

    // True when some typed line holds the text.
    bool contains(const std::string &text)
    {
        for (const std::string &l : typedLines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // The texts of the lines of one type, in the order they were logged.
    std::vector<std::string> textsOf(int type)
    {
        finish();
        std::vector<std::string> out;
        for (const line &l : lines())
            if (l.type == type) out.push_back(l.text);
        return out;
    }

private:
    class element : public Zorvek_logger::logger_element<Zorvek_logger::message> {
    public:
        explicit element(logCapture &owner) : m_owner(owner) {}
        void attach() override {}
        void detach() override {}
        void log(const Zorvek_logger::message &m) override
        {
            std::string text;
            auto it = m.fields().find(uniString::utf8("msg"));
            if (it != m.fields().end()) text = it->second.toStdString();
            std::lock_guard<std::mutex> g(m_owner.m_mutex);
            m_owner.m_lines.push_back(line{m.type(), text});
        }

    private:
        logCapture &m_owner;
    };

    Tthread<Zorvek_logger::logger> *m_logger;
    bool m_finished = false;
    std::mutex m_mutex;
    std::vector<line> m_lines;
};

} // namespace testSupport

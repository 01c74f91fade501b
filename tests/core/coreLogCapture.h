#pragma once
// A real logger thread for the length of a test that keeps every line, so a
// test can wait for what a network thread logged. Install it before any
// runner starts and let it go after they are gone.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logger.h"

class coreLogCapture {
public:
    struct line {
        int type;
        std::string text;
    };

    coreLogCapture()
    {
        m_logger = new Tthread<Zorvek_logger::logger>();
        m_logger->addElement(new element(*this));
        m_logger->start();
        Zorvek_logger::g_logger = m_logger;
    }

    ~coreLogCapture()
    {
        m_logger->log(Zorvek_logger::stopMessage());
        m_logger->join();
        Zorvek_logger::g_logger = nullptr;
        delete m_logger;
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

private:
    class element : public Zorvek_logger::logger_element<Zorvek_logger::message> {
    public:
        explicit element(coreLogCapture &owner) : m_owner(owner) {}
        void attach() override {}
        void detach() override {}
        void log(const Zorvek_logger::message &m) override
        {
            std::string text;
            auto it = m.fields().find("msg");
            if (it != m.fields().end()) text = it->second.toStdString();
            std::lock_guard<std::mutex> g(m_owner.m_mutex);
            m_owner.m_lines.push_back(line{m.type(), text});
        }

    private:
        coreLogCapture &m_owner;
    };

    Tthread<Zorvek_logger::logger> *m_logger;
    std::mutex m_mutex;
    std::vector<line> m_lines;
};

#pragma once
// Runs the process-wide logger with one element that keeps every message
// text, so a test can see what the configuration logged. One at a time.

#include <string>
#include <vector>

#include "runtime/logger.h"

namespace configTestSupport {

class logCapture {
public:
    logCapture()
    {
        m_logger = new Tthread<Zorvek_logger::logger>();
        m_logger->addElement(new element(m_lines));
        Zorvek_logger::g_logger = m_logger;
        m_logger->start();
    }
    ~logCapture() { stop(); }

    // Ends the logger thread; the lines are complete afterwards.
    const std::vector<std::string> &lines()
    {
        stop();
        return m_lines;
    }
    bool contains(const std::string &text)
    {
        for (const std::string &l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    class element : public Zorvek_logger::logger_element<Zorvek_logger::message> {
    public:
        explicit element(std::vector<std::string> &lines) : m_lines(lines) {}
        void attach() override {}
        void detach() override {}
        void log(const Zorvek_logger::message &m) override
        {
            const auto it = m.fields().find("msg");
            m_lines.push_back(std::string(1, static_cast<char>(m.type())) + ":" +
                              (it == m.fields().end() ? std::string() : it->second.toStdString()));
        }

    private:
        std::vector<std::string> &m_lines;
    };

    void stop()
    {
        if (!m_logger) return;
        m_logger->log(Zorvek_logger::stopMessage());
        m_logger->join();
        Zorvek_logger::g_logger = nullptr;
        delete m_logger;
        m_logger = nullptr;
    }

    Tthread<Zorvek_logger::logger> *m_logger = nullptr;
    std::vector<std::string> m_lines;
};

} // namespace configTestSupport

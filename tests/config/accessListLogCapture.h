#pragma once
// Runs a real logger thread for the length of a test and keeps every line it
// was given, so tests can check what a component logged and with which type.

#include <mutex>
#include <string>
#include <vector>

#include "runtime/logger.h"

class accessListLogCapture {
public:
    struct line {
        int type;
        std::string text;
    };

    accessListLogCapture() {
        m_logger = new Tthread<Zorvek_logger::logger>();
        m_logger->addElement(new element(*this));
        m_logger->start();
        Zorvek_logger::g_logger = m_logger;
    }

    ~accessListLogCapture() {
        stop();
        Zorvek_logger::g_logger = nullptr;
        delete m_logger;
    }

    // Waits until everything logged so far was handled; returns the lines.
    std::vector<line> lines() {
        stop();
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }

    bool has(int type, const std::string &text) {
        for (const line &l : lines()) {
            if (l.type == type && l.text == text) return true;
        }
        return false;
    }

private:
    class element : public Zorvek_logger::logger_element<Zorvek_logger::message> {
    public:
        explicit element(accessListLogCapture &owner) : m_owner(owner) {}
        void attach() override {}
        void detach() override {}
        void log(const Zorvek_logger::message &m) override {
            auto it = m.fields().find(uniString::utf8("msg"));
            std::lock_guard<std::mutex> g(m_owner.m_mutex);
            m_owner.m_lines.push_back({m.type(), it == m.fields().end() ? "" : it->second.toStdString()});
        }

    private:
        accessListLogCapture &m_owner;
    };

    void stop() {
        if (m_stopped) return;
        m_logger->log(Zorvek_logger::stopMessage());
        m_logger->join();
        m_stopped = true;
    }

    Tthread<Zorvek_logger::logger> *m_logger;
    bool m_stopped = false;
    std::mutex m_mutex;
    std::vector<line> m_lines;
};

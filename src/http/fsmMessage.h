#pragma once
// The message a state receives. Every class run by fsm names it T::message_t
// (usually a typedef of this class); the codes are the same for all of them.

class fsmMessage {
public:
    enum code_t { EXIT = 0, ENTER = 1, TIMESLICE = 2, STOP = 3 };

    explicit fsmMessage(int code) : m_code(code) {}
    int code() const { return m_code; }

    bool isExit() const { return m_code == EXIT; }
    bool isEnter() const { return m_code == ENTER; }
    bool isTimeSlice() const { return m_code == TIMESLICE; }
    bool isStop() const { return m_code == STOP; }

private:
    int m_code;
};

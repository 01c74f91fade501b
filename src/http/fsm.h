#pragma once
// Runs a class T as a state machine: the current state is a member function
// of T taking `const T::message_t&` and returning TRIGGER. The machine starts
// in T::startState, which gets no enter message. T's states are public so
// this class can name them; they switch state with fsm::of(*this).setState.
// Not locked: only the one runner thread that holds the object calls its
// states.

#include <utility>

template <typename T, typename TRIGGER>
class fsm : public T {
public:
    typedef typename T::message_t message_t;
    typedef TRIGGER (T::*state_t)(const message_t &);

    template <typename... Args>
    explicit fsm(Args &&...args) : T(std::forward<Args>(args)...), m_state(&T::startState) {}

    // The machine around a T. Every T driven by this framework is built as
    // part of an fsm, so its states may reach their own machine this way.
    static fsm &of(T &object) { return static_cast<fsm &>(object); }

    TRIGGER callState(const message_t &message) {
        return (static_cast<T *>(this)->*m_state)(message);
    }

    // Exit to the old state, then enter to the new one; the triggers of both
    // calls are dropped. Switching to the current state does nothing.
    void setState(state_t newState) {
        if (newState == m_state) {
            return;
        }
        if (m_state) {
            (static_cast<T *>(this)->*m_state)(message_t(0));
        }
        m_state = newState;
        if (m_state) {
            (static_cast<T *>(this)->*m_state)(message_t(1));
        }
    }

    state_t currentState() const { return m_state; }

protected:
    state_t m_state;
};

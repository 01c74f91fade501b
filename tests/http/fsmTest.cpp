/*
 * Checks how the state machine delivers messages, using a recorder whose two states log the code
 * of what they receive. timeSlice() and stop() send a message to the current state; a setState()
 * made while handling it sends an exit to the old state and an enter to the new one. In the log, 0
 * is exit, 1 enter, 2 time slice and 3 stop.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/fsmMessage.h"
#include "http/refCountedTimeSlicer.h"
#include "http/refPtr.h"
#include "http/trigger.h"

namespace {

// Records every state call as "<state>:<code>".
class recorder {
public:
    typedef fsmMessage message_t;

    explicit recorder(std::vector<std::string> *log) : m_log(log) {}

    trigger startState(const message_t &m) { return note("start", m, &recorder::secondState); }
    trigger secondState(const message_t &m) { return note("second", m, &recorder::secondState); }

    trigger note(const char *name, const message_t &m, trigger (recorder::*next)(const message_t &)) {
        m_log->push_back(std::string(name) + ":" + std::to_string(m.code()));
        trigger result;
        // The code doubles as a descriptor number, so a caller can tell which call's trigger it
        // was handed.
        result.readFds.push_back(m.code());
        // Switching on a time slice alone keeps the exit and enter messages from starting another
        // switch inside setState().
        if (m.isTimeSlice()) {
            fsm<recorder, trigger>::of(*this).setState(next);
            result.runAgain = true;
        }
        return result;
    }

    std::vector<std::string> *m_log;
};

typedef refCountedTimeSlicer<recorder, trigger> recorderSlicer;

TEST(fsm, newTriggerIsEmpty)
{
    trigger t;
    EXPECT_FALSE(t.done);
    EXPECT_FALSE(t.runAgain);
    EXPECT_TRUE(t.readFds.empty());
    EXPECT_TRUE(t.writeFds.empty());
}

TEST(fsm, startStateGetsNoEnterAndSwitchingSendsExitThenEnter)
{
    std::vector<std::string> log;
    recorderSlicer machine(&log);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(machine.currentState() == &recorder::startState);

    // Only the calling state's trigger reaches the caller.
    trigger t = machine.timeSlice();
    EXPECT_TRUE(t.runAgain);
    ASSERT_EQ(t.readFds.size(), 1u);
    EXPECT_EQ(t.readFds[0], 2);
    EXPECT_EQ(log, (std::vector<std::string>{"start:2", "start:0", "second:1"}));
    EXPECT_TRUE(machine.currentState() == &recorder::secondState);

    // Switching to the current state: no exit, no enter.
    log.clear();
    machine.timeSlice();
    EXPECT_EQ(log, (std::vector<std::string>{"second:2"}));

    log.clear();
    t = machine.stop();
    EXPECT_FALSE(t.runAgain);
    EXPECT_EQ(log, (std::vector<std::string>{"second:3"}));
}

TEST(fsm, heldByRefPtrLikeARunnerList)
{
    std::vector<std::string> log;
    std::vector<refPtr<recorderSlicer>> list;
    list.push_back(refPtr<recorderSlicer>(new recorderSlicer(&log)));
    list.push_back(list[0]);
    EXPECT_EQ(list[0]->refCount(), 2);
    // Both list items point to one machine, so a slice through one moves the state seen through
    // the other.
    list[1]->timeSlice();
    EXPECT_TRUE(list[0]->currentState() == &recorder::secondState);
}

} // namespace

// The resolver against a small name server in the test: one that answers
// and one that never does, driven the way a network thread drives it (a
// poll() on what waiting() names, then process()).

#include "runtime/nameResolver.h"

#include <gtest/gtest.h>
#include <memory>

#include <chrono>
#include <poll.h>
#include <string>
#include <vector>

#include "support/fakeNameServer.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Holds what one look-up reported. The call count is kept apart from the result because m_found
// starts out false: a look-up that was never answered and one answered "not found" would otherwise
// look the same.
struct answer {
    int m_calls = 0;
    bool m_found = false;
    std::string m_text;

    // The callback keeps a pointer to this object, so the object must stay at its address for as
    // long as a resolver may still call it.
    nameResolver::answer_t recorder()
    {
        return [this](bool found, const std::string &text) {
            ++m_calls;
            m_found = found;
            m_text = text;
        };
    }
};

// Runs the resolver for up to `ms`, or until nothing is left to look up.
void drive(nameResolver &resolver, int ms)
{
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (resolver.busy() && clock_type::now() < deadline) {
        // Asked for again in every round, since process() may change which descriptors matter and
        // how long to wait.
        const nameResolver::waitSet w = resolver.waiting();
        std::vector<pollfd> fds;
        for (int fd : w.m_readFds) fds.push_back({fd, POLLIN, 0});
        for (int fd : w.m_writeFds) fds.push_back({fd, POLLOUT, 0});
        // The deadline can pass between the loop's check and this line. A negative value handed to
        // poll() would wait without limit, so it is cut to 0 below.
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count());
        int wait = left > 0 ? left : 0;
        // Rounds up to whole milliseconds: 1500 microseconds become 2 ms and 400 become 1 ms.
        // Rounding down would turn 400 into 0 and make the loop spin. A timeout of zero or less
        // sets no limit of its own here.
        if (w.m_timeoutMicroseconds > 0 && w.m_timeoutMicroseconds / 1000 + 1 < wait)
            wait = static_cast<int>(w.m_timeoutMicroseconds / 1000 + 1);
        ::poll(fds.data(), fds.size(), wait);
        // Called even when poll() timed out, so that the resolver can act on the passing of time
        // as well as on a ready socket.
        resolver.process();
    }
}

class nameResolverTest : public ::testing::Test {
protected:
    // The server becomes this test's only name service.
    void use(const testSupport::fakeNameServer &server)
    {
        ASSERT_TRUE(server.ok());
        m_names.reset(new testSupport::ownNameService(server.address()));
        ASSERT_TRUE(m_names->ok()) << "a private mount namespace needs root";
    }
    // Runs after the test body, so resolvers local to the body are gone before the name service
    // is.
    void TearDown() override { m_names.reset(); }

    std::unique_ptr<testSupport::ownNameService> m_names;
};

TEST_F(nameResolverTest, answeringServerGivesAddressesAndNames)
{
    testSupport::fakeNameServer server(true);
    server.addAddress("radio.example", "192.0.2.10");
    server.addName("192.0.2.10", "studio.radio.example");
    use(server);

    struct {
        bool forward;
        const char *asked;
        bool found;
        const char *text;
    } const cases[] = {
        {true, "radio.example", true, "192.0.2.10"},
        {true, "nowhere.example", false, ""},
        {false, "192.0.2.10", true, "studio.radio.example"},
        {false, "192.0.2.99", false, ""},
    };
    nameResolver resolver;
    // Sized in full before the first recorder is made. Growing the vector later would move the
    // elements away from the pointers the callbacks hold.
    std::vector<answer> answers(sizeof(cases) / sizeof(cases[0]));
    // All at once on one resolver, as the accepting thread runs them.
    for (size_t i = 0; i < answers.size(); ++i) {
        if (cases[i].forward) resolver.addressOf(cases[i].asked, answers[i].recorder());
        else resolver.nameOf(cases[i].asked, answers[i].recorder());
    }
    // Nothing has run process() yet, so look-ups that need the server must still be open.
    EXPECT_TRUE(resolver.busy());
    drive(resolver, 5000);
    EXPECT_FALSE(resolver.busy());
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(cases[i].asked);
        // One call for unknown names too: a failure is reported, not passed over in silence.
        EXPECT_EQ(answers[i].m_calls, 1);
        EXPECT_EQ(answers[i].m_found, cases[i].found);
        EXPECT_EQ(answers[i].m_text, cases[i].text);
    }
    // With nothing left the resolver holds no socket.
    EXPECT_TRUE(resolver.waiting().m_readFds.empty());
}

TEST_F(nameResolverTest, dottedAddressesAndBadInputAnswerAtOnce)
{
    testSupport::fakeNameServer server(true);
    use(server);
    nameResolver resolver;
    // The three cases that need no server: a name that already is an address, an empty name, and a
    // reverse look-up of something that is no address. Their callbacks run before the call
    // returns, so drive() is not needed.
    answer dotted, empty, notAnAddress;
    resolver.addressOf("192.0.2.7", dotted.recorder());
    resolver.addressOf("", empty.recorder());
    resolver.nameOf("radio.example", notAnAddress.recorder());
    EXPECT_FALSE(resolver.busy());
    EXPECT_EQ(dotted.m_calls, 1);
    EXPECT_TRUE(dotted.m_found);
    EXPECT_EQ(dotted.m_text, "192.0.2.7");
    EXPECT_EQ(empty.m_calls, 1);
    EXPECT_FALSE(empty.m_found);
    EXPECT_EQ(notAnAddress.m_calls, 1);
    EXPECT_FALSE(notAnAddress.m_found);
    // The server would have answered, so its empty list of questions shows that the results came
    // from the resolver alone.
    EXPECT_TRUE(server.questions().empty());
}

TEST_F(nameResolverTest, silentServerLeavesTheLookUpWaitingOnItsSocket)
{
    testSupport::fakeNameServer server(false);
    use(server);
    answer forward, reverse;
    {
        nameResolver resolver;
        resolver.addressOf("radio.example", forward.recorder());
        resolver.nameOf("192.0.2.10", reverse.recorder());
        const auto started = clock_type::now();
        drive(resolver, 400);
        // Never blocked: the calls return, and the time passes in the poll.
        EXPECT_LT(clock_type::now() - started, std::chrono::milliseconds(1500));
        EXPECT_TRUE(resolver.busy());
        const nameResolver::waitSet w = resolver.waiting();
        EXPECT_FALSE(w.m_readFds.empty());
        EXPECT_GT(w.m_timeoutMicroseconds, 0);
        EXPECT_EQ(forward.m_calls, 0);

        nameResolver::waitSet capped = w;
        capped.limitTo(1000);
        // The smaller value wins: a timeout of 5000 becomes 1000, while one of 300 stays 300. A
        // limit of 0 then changes nothing, which the second check shows.
        EXPECT_EQ(capped.m_timeoutMicroseconds, std::min<int64_t>(1000, w.m_timeoutMicroseconds));
        capped.limitTo(0);
        EXPECT_EQ(capped.m_timeoutMicroseconds, std::min<int64_t>(1000, w.m_timeoutMicroseconds));
        // Leaving with the look-ups pending drops them unanswered.
    }
    EXPECT_EQ(forward.m_calls, 0);
    EXPECT_EQ(reverse.m_calls, 0);
    const std::vector<std::string> asked = server.questions();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "radio.example 1"), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "10.2.0.192.in-addr.arpa 12"), asked.end());

    nameResolver again;
    again.addressOf("radio.example", forward.recorder());
    EXPECT_TRUE(again.busy());
    // Cancelling does for a living resolver what destruction did above: the look-up is dropped,
    // its socket goes, and the callback stays uncalled.
    again.cancel();
    EXPECT_FALSE(again.busy());
    EXPECT_TRUE(again.waiting().m_readFds.empty());
    EXPECT_EQ(forward.m_calls, 0);
}

} // namespace

/*
 * Runs the socket helpers against real sockets on the loopback address, with the listener and the
 * client in the same thread. Helpers come in pairs: the plain one returns a status and leaves the
 * reason in errno, and the THROW one turns the failure into an exception whose text is compared
 * here. Most tests open a listener on a port the system picks, connect to it and look at both
 * ends. Expected texts are built from errMsg(), so they follow the system's own wording. A small
 * owner type closes the descriptors when a test ends, also when an assertion leaves it early.
 */
#include "runtime/socketOps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/testSupport.h"

using socketOps::tSOCKET;

namespace {

// Owns a descriptor for the length of a test.
struct sock {
    // -1 stands for "no descriptor", and closeAndResetSocket accepts it, so an empty owner can be
    // destroyed like a full one.
    tSOCKET fd = -1;
    explicit sock(tSOCKET s = -1) : fd(s) {}
    ~sock() { socketOps::closeAndResetSocket(fd); }
    // With two owners the second close would hit a number that the system may have given to
    // another socket by then.
    sock(const sock &) = delete;
    sock &operator=(const sock &) = delete;
};

// F_GETFD changes nothing and fails for a number that is not open, which makes it a plain test for
// that.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A listening socket on 127.0.0.1 at a port the system picked.
tSOCKET loopbackListener(int &port, int backlog = 4) {
    // Port 0 lets the system choose, so the real number is known only after the bind and is read
    // back at the end. The raw descriptor is returned, and the caller must put it into an owner.
    tSOCKET s = socketOps::createTCPSocketTHROW();
    socketOps::bindTCPTHROW(s, 0, "127.0.0.1");
    socketOps::listenTHROW(s, backlog);
    std::string address;
    socketOps::getSockAddressTHROW(s, address, port);
    return s;
}

// Descriptor number that names nothing right now.
int closedDescriptor() {
    // The number is free only until the next descriptor is opened, so a test using it must not
    // open anything in between.
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// Only runtime_error is caught; another type escapes and fails the test. The marker for "nothing
// thrown" differs from an empty string, so an exception with an empty text is not mistaken for
// success.
std::string thrownText(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Polls a non-blocking connect until it settles, for at most two seconds.
int settle(tSOCKET s, std::string &text) {
    for (int i = 0; i < 2000; ++i) {
        // The status is 1 while the connect is under way, 2 once connected and 0 when it failed.
        // Only a failure is expected to fill in the text.
        int status = socketOps::nonBlockConnectStatus(s, text);
        if (status != 1) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
}

} // namespace

TEST(socketOps, closeAndResetSocketClosesOnceAndLeavesMinusOne) {
    tSOCKET s = -1;
    socketOps::closeAndResetSocket(s);
    EXPECT_EQ(-1, s);

    s = socketOps::createTCPSocketTHROW();
    // Closing overwrites s with -1, so the number is kept here to ask the system about it
    // afterwards.
    int fd = s;
    ASSERT_TRUE(isOpen(fd));
    socketOps::closeAndResetSocket(s);
    EXPECT_EQ(-1, s);
    EXPECT_FALSE(isOpen(fd));
    socketOps::closeAndResetSocket(s); // second close is harmless
    EXPECT_EQ(-1, s);
}

TEST(socketOps, setNonblockTogglesOnlyThatFlag) {
    sock s(socketOps::createTCPSocketTHROW());
    // The whole flag word is compared, not just O_NONBLOCK, so a helper that set the flags from
    // scratch would be noticed.
    int before = ::fcntl(s.fd, F_GETFL);
    EXPECT_EQ(0, socketOps::setNonblock(s.fd, true));
    EXPECT_EQ(before | O_NONBLOCK, ::fcntl(s.fd, F_GETFL));
    EXPECT_EQ(0, socketOps::setNonblockTHROW(s.fd, false));
    EXPECT_EQ(before & ~O_NONBLOCK, ::fcntl(s.fd, F_GETFL));
}

TEST(socketOps, bindListenConnectAcceptReportAddresses) {
    int port = 0;
    sock listener(loopbackListener(port));
    ASSERT_GT(port, 0);

    std::string localAddress;
    int localPort = 0;
    ASSERT_EQ(0, socketOps::getSockAddress(listener.fd, localAddress, localPort));
    EXPECT_EQ("127.0.0.1", localAddress);
    EXPECT_EQ(port, localPort);

    sock client(socketOps::createTCPSocketTHROW());
    // The system completes the connection from the listen queue, so this blocking call returns
    // although nobody has called accept yet.
    ASSERT_EQ(0, socketOps::connectTCPTHROW(client.fd, socketOps::endpoint("127.0.0.1", port)));

    socketOps::endpoint peer;
    sock accepted(socketOps::acceptTCPTHROW(listener.fd, peer, false));
    ASSERT_NE(-1, accepted.fd);

    socketOps::endpoint clientLocal;
    // The client never bound a port, so the system picked one during the connect. The address that
    // accept reports must be exactly this local end.
    socketOps::getSockAddressTHROW(client.fd, clientLocal);
    EXPECT_EQ(socketOps::endpoint("127.0.0.1", clientLocal.m_port), peer);
    EXPECT_EQ("127.0.0.1:" + std::to_string(clientLocal.m_port), peer.toString());

    std::string peerAddress;
    int peerPort = 0;
    EXPECT_EQ(0, socketOps::getPeerAddressTHROW(client.fd, peerAddress, peerPort));
    EXPECT_EQ("127.0.0.1", peerAddress);
    EXPECT_EQ(port, peerPort);

    // Asking the accepted socket for its peer must give the same address that accept filled in.
    socketOps::endpoint acceptedPeer;
    EXPECT_EQ(0, socketOps::getPeerAddress(accepted.fd, acceptedPeer));
    EXPECT_EQ(peer, acceptedPeer);
}

TEST(socketOps, bindWithEmptyInterfaceTakesEveryAddress) {
    sock s(socketOps::createTCPSocketTHROW());
    // An empty interface means every local address, which the system reports as 0.0.0.0. Port 0
    // again becomes a real port.
    ASSERT_EQ(0, socketOps::bindTCP(s.fd, socketOps::endpoint("", 0)));
    socketOps::endpoint local;
    socketOps::getSockAddressTHROW(s.fd, local);
    EXPECT_EQ("0.0.0.0", local.m_address);
    EXPECT_GT(local.m_port, 0);
}

TEST(socketOps, bindFailuresAreReportedWithTheirTexts) {
    int port = 0;
    // Stays open through the test, so that a second bind to its port has to fail.
    sock taken(loopbackListener(port));
    const std::string inUse = socketOps::errMsg(EADDRINUSE);

    sock s(socketOps::createTCPSocketTHROW());
    EXPECT_EQ(-1, socketOps::bindTCP(s.fd, port, "127.0.0.1"));
    EXPECT_EQ(EADDRINUSE, socketOps::lastSocketError());
    EXPECT_EQ("Could not bind to 127.0.0.1:" + std::to_string(port) + " because " + inUse,
              thrownText([&] { socketOps::bindTCPTHROW(s.fd, port, "127.0.0.1"); }));
    EXPECT_EQ("Could not bind to 127.0.0.1:" + std::to_string(port) + " because " + inUse,
              thrownText([&] { socketOps::bindTCPTHROW(s.fd, socketOps::endpoint("127.0.0.1", port)); }));

    // An interface must be a dotted address; names are not resolved.
    EXPECT_EQ(-1, socketOps::bindTCP(s.fd, 0, "localhost"));

    // A port outside 0..65535 must not wrap around to some other port.
    for (int bad : {-1, 65536, 65536 + port}) {
        // Cleared first, so that EINVAL can only come from this call. Cut down to 16 bits, -1
        // would become 65535, 65536 would become 0 and 65536 + port would be port again.
        errno = 0;
        EXPECT_EQ(-1, socketOps::bindTCP(s.fd, bad, "127.0.0.1")) << bad;
        EXPECT_EQ(EINVAL, errno) << bad;
    }
}

TEST(socketOps, connectToClosedPortFailsWithRefused) {
    int port = testSupport::freePort();
    const std::string refused = socketOps::errMsg(ECONNREFUSED);

    sock blocking(socketOps::createTCPSocketTHROW());
    EXPECT_EQ("Could not connect to 127.0.0.1:" + std::to_string(port) + " because " + refused,
              thrownText([&] { socketOps::connectTCPTHROW(blocking.fd, "127.0.0.1", port); }));

    sock s(socketOps::createTCPSocketTHROW());
    // From here on the refusal may arrive after connectTCP has returned, so it is read through
    // nonBlockConnectStatus instead of an exception.
    socketOps::setNonblockTHROW(s.fd, true);
    int rc = socketOps::connectTCP(s.fd, "127.0.0.1", port);
    if (rc == -1 && socketOps::lastSocketError() == ECONNREFUSED) return; // refused at once: also fine
    ASSERT_EQ(-1, rc);
    ASSERT_EQ(EINPROGRESS, socketOps::lastSocketError());
    std::string text;
    // Status 0 is the failure, and the text gives the reason the system kept for the socket.
    EXPECT_EQ(0, settle(s.fd, text));
    EXPECT_EQ(refused, text);
}

TEST(socketOps, nonBlockConnectStatusReachesConnected) {
    int port = 0;
    sock listener(loopbackListener(port));
    sock s(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(s.fd, true);
    int rc = socketOps::connectTCP(s.fd, socketOps::endpoint("127.0.0.1", port));
    // Over loopback the connect may be complete at once or still be under way; both are right for
    // a non-blocking socket.
    ASSERT_TRUE(rc == 0 || socketOps::lastSocketError() == EINPROGRESS);
    // The text is for failures only, so a successful connect must leave this value alone.
    std::string text = "untouched";
    EXPECT_EQ(2, settle(s.fd, text));
    EXPECT_EQ("untouched", text);
}

TEST(socketOps, nonBlockConnectStatusStaysInProgressWhileThePeerDoesNotAnswer) {
    // A listener whose accept queue is full drops further SYNs, so those
    // connects stay under way.
    int port = 0;
    sock listener(loopbackListener(port, 0));
    // Every client stays open until the test ends, because a closed one could stop taking up its
    // place in the queue. Owners cannot be copied, hence the pointers.
    std::vector<std::unique_ptr<sock>> clients;
    bool sawInProgress = false;
    // How many connects fit into the queue is up to the system, so clients are added until one
    // gets stuck, eight at most.
    for (int i = 0; i < 8 && !sawInProgress; ++i) {
        clients.emplace_back(new sock(socketOps::createTCPSocketTHROW()));
        tSOCKET c = clients.back()->fd;
        socketOps::setNonblockTHROW(c, true);
        socketOps::connectTCP(c, "127.0.0.1", port);
        // Gives a handshake that can finish the time to do so. Without the pause, status 1 could
        // merely mean that the check came too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string text;
        sawInProgress = socketOps::nonBlockConnectStatus(c, text) == 1;
    }
    EXPECT_TRUE(sawInProgress);
}

TEST(socketOps, invalidDescriptorsGiveMinusOneOrTheSystemText) {
    const std::string badFd = socketOps::errMsg(EBADF);
    // Two kinds of bad descriptor: one that can never be valid, and one that was open a moment
    // ago.
    for (int fd : {-1, closedDescriptor()}) {
        SCOPED_TRACE(fd);
        // The starting values show who touches the outputs: a failed acceptTCP or getSockAddress
        // keeps the address, while a failed getPeerAddress sets it to empty and the port to 0.
        std::string address = "keep";
        int port = 7;

        EXPECT_EQ(-1, socketOps::setNonblock(fd, true));
        EXPECT_EQ(-1, socketOps::bindTCP(fd, 0, "127.0.0.1"));
        EXPECT_EQ(-1, socketOps::connectTCP(fd, "127.0.0.1", 1));
        EXPECT_EQ(-1, socketOps::acceptTCP(fd, address, port));
        EXPECT_EQ("keep", address);
        EXPECT_EQ(-1, socketOps::getSockAddress(fd, address, port));
        EXPECT_EQ("keep", address);
        EXPECT_EQ(-1, socketOps::getPeerAddress(fd, address, port));
        EXPECT_EQ("", address);
        EXPECT_EQ(0, port);
        socketOps::closeTCPSocket(fd); // must not crash

        EXPECT_EQ("socketOps::setNonblockTHROW() - Could not get socket flags because " + badFd,
                  thrownText([&] { socketOps::setNonblockTHROW(fd, true); }));
        EXPECT_EQ("Could not call listen() on socket because " + badFd,
                  thrownText([&] { socketOps::listenTHROW(fd, 4); }));
        EXPECT_EQ("Could not call accept() on socket because " + badFd,
                  thrownText([&] { socketOps::acceptTCPTHROW(fd, address, port, true); }));
        // With false as the last argument the same failure gives the system text alone, without
        // the words in front that true produces.
        EXPECT_EQ(badFd, thrownText([&] { socketOps::acceptTCPTHROW(fd, address, port, false); }));
        EXPECT_EQ(badFd, thrownText([&] { socketOps::getSockAddressTHROW(fd, address, port); }));
        EXPECT_EQ(badFd, thrownText([&] { socketOps::getPeerAddressTHROW(fd, address, port); }));

        std::string text;
        // A bad descriptor counts as a failed connect, not as one under way, so a loop waiting for
        // the status to change will end.
        EXPECT_EQ(0, socketOps::nonBlockConnectStatus(fd, text));
        EXPECT_EQ(badFd, text);
    }
}

TEST(socketOps, acceptWithNothingPending) {
    int port = 0;
    sock listener(loopbackListener(port));
    socketOps::setNonblockTHROW(listener.fd, true);
    socketOps::endpoint peer("untouched", 1);
    // With true, an empty queue is an ordinary outcome: -1 comes back, nothing is thrown and the
    // peer keeps its old value.
    EXPECT_EQ(-1, socketOps::acceptTCPTHROW(listener.fd, peer, true));
    EXPECT_EQ(socketOps::endpoint("untouched", 1), peer);
    // Without the non-blocking flag "would block" is a failure, text alone.
    EXPECT_EQ(socketOps::errMsg(EAGAIN), thrownText([&] { socketOps::acceptTCPTHROW(listener.fd, peer, false); }));
}

TEST(socketOps, getPeerAddressOfUnconnectedSocketClearsOutputs) {
    sock s(socketOps::createTCPSocketTHROW());
    // Filled with an address beforehand, so that the check below proves the outputs were cleared
    // and not just left empty.
    socketOps::endpoint peer("1.2.3.4", 9);
    EXPECT_EQ(-1, socketOps::getPeerAddress(s.fd, peer));
    EXPECT_EQ(socketOps::endpoint("", 0), peer);
    EXPECT_EQ(socketOps::errMsg(ENOTCONN), thrownText([&] { socketOps::getPeerAddressTHROW(s.fd, peer); }));
}

TEST(socketOps, errMsgMatchesStrerror) {
    // The list includes 0 and a number that is no known error, so errMsg has to pass on the
    // system's text for those too.
    for (int e : {0, EBADF, EADDRINUSE, ECONNREFUSED, EAGAIN, 99999}) EXPECT_EQ(std::string(::strerror(e)), socketOps::errMsg(e)) << e;
    errno = ECONNREFUSED;
    EXPECT_EQ(ECONNREFUSED, socketOps::lastSocketError());
    EXPECT_EQ(std::string(::strerror(ECONNREFUSED)), socketOps::lastErrorMessage());
}

TEST(socketOps, nameResolution) {
    // A successful look-up must replace what was there, and the failing one further down must
    // clear it.
    std::string address = "stale";
    EXPECT_EQ(0, socketOps::hostNameToAddress(address, "127.0.0.1", 80));
    EXPECT_EQ("127.0.0.1", address);
    EXPECT_EQ("127.0.0.1", socketOps::hostNameToAddress("localhost", 0));
    EXPECT_EQ("127.0.0.1", socketOps::hostNameToAddressTHROW("localhost", 8000));

    // A label over 63 bytes is refused by the resolver itself, so no name
    // server is ever asked.
    const std::string bogus = std::string(70, 'a') + ".example";
    EXPECT_NE(0, socketOps::hostNameToAddress(address, bogus, 80));
    EXPECT_EQ("", address);
    // This form has no status to return, so the empty string is its only sign of failure.
    EXPECT_EQ("", socketOps::hostNameToAddress(bogus, 80));
    std::string text = thrownText([&] { socketOps::hostNameToAddressTHROW(bogus, 80); });
    EXPECT_NE("<nothing thrown>", text);
    // A failed look-up need not set errno, so a message built from errno alone could claim that
    // all went well.
    EXPECT_NE(socketOps::errMsg(0), text); // never "Success"

    std::string host = "untouched";
    EXPECT_EQ(0, socketOps::addressToHostName("127.0.0.1", 8000, host));
    EXPECT_FALSE(host.empty());
    EXPECT_NE("untouched", host);
    host = "untouched";
    EXPECT_EQ(0, socketOps::addressToHostNameTHROW(socketOps::endpoint("127.0.0.1", 8000), host));
    EXPECT_NE("untouched", host);

    host = "untouched";
    // The first argument must be an address, not a name. A failure leaves the host as it was,
    // unlike hostNameToAddress, which clears its output.
    EXPECT_NE(0, socketOps::addressToHostName(bogus, 80, host));
    EXPECT_EQ("untouched", host);
    EXPECT_NE("<nothing thrown>", thrownText([&] { socketOps::addressToHostNameTHROW(bogus, 80, host); }));
}

TEST(socketOps, sendBufferResumesWhereTheFullSocketStopped) {
    int port = 0;
    sock listener(loopbackListener(port));
    sock sender(socketOps::createTCPSocketTHROW());
    // Small buffers at both ends make sure that the 2 MiB below cannot fit, so the first send has
    // to stop part of the way.
    int small = 65536;
    ::setsockopt(sender.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    socketOps::connectTCPTHROW(sender.fd, "127.0.0.1", port);
    std::string a;
    int p;
    sock receiver(socketOps::acceptTCPTHROW(listener.fd, a, p, false));
    ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    socketOps::setNonblockTHROW(sender.fd, true);
    // One thread plays both sides. A blocking recv() on an empty socket would wait for data that
    // only this same thread can send.
    socketOps::setNonblockTHROW(receiver.fd, true);

    socketOps::sendBuffer buffer;
    // The value is cut to one byte, so i = 37 gives 259 and is stored as 3. The pattern repeats
    // after 256 bytes, so a piece shifted by less than that shows in the final comparison.
    for (size_t i = 0; i < 2 * 1024 * 1024; ++i) buffer.data.push_back(static_cast<unsigned char>(i * 7));

    // False means the socket is full with data left over. The buffer's sent count records how far
    // it got, and the next call goes on from there, so the same buffer must be passed again with
    // its data unchanged.
    ASSERT_FALSE(socketOps::sendBufferTHROW(sender.fd, buffer));
    EXPECT_GT(buffer.sent, 0u);
    EXPECT_LT(buffer.sent, buffer.data.size());

    std::vector<unsigned char> received;
    bool done = false;
    // Keeps a stalled transfer from hanging the test; it then fails on the checks after the loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < buffer.data.size() && std::chrono::steady_clock::now() < deadline) {
        size_t before = buffer.sent;
        // After the last byte is handed over the loop only receives, as data may still be on its
        // way through the socket buffers.
        if (!done) {
            done = socketOps::sendBufferTHROW(sender.fd, buffer);
            EXPECT_GE(buffer.sent, before);
        }
        unsigned char chunk[65536];
        ssize_t n = ::recv(receiver.fd, chunk, sizeof(chunk), 0);
        // Nothing has arrived yet, so the thread pauses briefly rather than spin.
        if (n > 0) received.insert(received.end(), chunk, chunk + n);
        else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(buffer.data.size(), buffer.sent);
    EXPECT_TRUE(received == buffer.data);
    EXPECT_TRUE(socketOps::sendBufferTHROW(sender.fd, buffer)); // nothing left: true at once
}

TEST(socketOps, sendBufferToAVanishedPeerThrowsInsteadOfRaisingSigpipe) {
    int port = 0;
    sock listener(loopbackListener(port));
    sock sender(socketOps::createTCPSocketTHROW());
    socketOps::connectTCPTHROW(sender.fd, "127.0.0.1", port);
    std::string a;
    int p;
    {
        // Closed again at the end of this block, which leaves the sender connected to a peer that
        // is gone.
        sock receiver(socketOps::acceptTCPTHROW(listener.fd, a, p, false));
    }
    std::string text;
    // The first send after the close can still succeed, because the system takes the bytes and
    // learns of the lost peer only from its reply. Sending is therefore repeated until one fails,
    // with 5 ms between tries for that reply to arrive.
    for (int i = 0; i < 200 && text.empty(); ++i) {
        socketOps::sendBuffer buffer;
        buffer.data.assign(1024, 'x');
        try {
            socketOps::sendBufferTHROW(sender.fd, buffer);
        } catch (const std::runtime_error &e) {
            text = e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Matches the beginning only, since the rest depends on which error the system reports. If no
    // send failed, the text is empty and the check fails. A raised SIGPIPE would by default have
    // ended the whole test process before this point.
    EXPECT_EQ(0u, text.rfind("Socket error ", 0)) << text;
}

#pragma once
// The whole life of the server inside one run of the service: banner,
// listening sockets (before any file is touched, then the message log is
// released), configuration checks, network threads, logs and access lists,
// relays, directory clients, the main loop over the process events, and the
// shutdown in a fixed order.
//
// Runs on the main thread only. Owns the network threads it starts (and,
// through them, every runnable) and stops, joins and deletes them before it
// returns.

#include <vector>

class stdServiceBase;
class threadedRunner;

class vn_dore2_service {
public:
    explicit vn_dore2_service(stdServiceBase &) {}

    // 0 after a normal stop, -2 when it ended on a standard exception, -1 on
    // any other exception.
    int run(stdServiceBase &service);

private:
    void startUp(stdServiceBase &service);
    void mainLoop();
    void shutDown();

    std::vector<threadedRunner *> m_runners;
    // Set once the ban and reserved-IP lists are loaded; only then does the
    // shutdown write them back.
    bool m_listsLoaded = false;
    // Set when the listening sockets could not be opened: the message log
    // then stays held to the end.
    bool m_portsTaken = false;
};

// Logs each queued configuration text as a warning line, in order.
void logDeferredConfigMessages();

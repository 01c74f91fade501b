#pragma once
// What one state call asks of its runner: whether the object has finished,
// whether to call it again at once, and which descriptors to wait on
// otherwise. A plain value, returned by value by every state.

#include <vector>

class trigger {
public:
    bool done = false;
    bool runAgain = false;
    std::vector<int> readFds;
    std::vector<int> writeFds;
};

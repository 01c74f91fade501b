#pragma once
// One pass over a list of time slicers (listeners, connections), shared by
// the server runner and its socket listeners so both drive their children
// the same way. Call it only from the thread that owns the list.

#include <cstddef>
#include <vector>

#include "http/trigger.h"

// Runs each slicer until it waits for a descriptor or has finished, adds the
// descriptors the waiting ones asked for and drops the finished ones from the
// list. If a slice throws, the list is left whole for the caller to deal with.
template <typename slicerPtr>
void sliceAll(std::vector<slicerPtr> &slicers, std::vector<int> &readFds, std::vector<int> &writeFds)
{
    std::vector<size_t> finished;
    for (size_t i = 0; i < slicers.size(); ++i) {
        trigger t = slicers[i]->timeSlice();
        while (!t.done && t.runAgain) {
            t = slicers[i]->timeSlice();
        }
        if (t.done) {
            finished.push_back(i);
        } else {
            readFds.insert(readFds.end(), t.readFds.begin(), t.readFds.end());
            writeFds.insert(writeFds.end(), t.writeFds.begin(), t.writeFds.end());
        }
    }
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        slicers.erase(slicers.begin() + static_cast<std::ptrdiff_t>(*it));
    }
}

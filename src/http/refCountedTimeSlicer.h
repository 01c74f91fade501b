#pragma once
// A state machine that is also shared by reference count; runners keep these
// in lists of refPtr and call their time slices. Its states are called only
// on the runner thread that holds it; the count is the only part other
// threads may touch.

#include <utility>

#include "http/fsm.h"
#include "http/refCountBaseMT.h"

template <typename T, typename TRIGGER>
class refCountedTimeSlicer : public fsm<T, TRIGGER>, public refCountBaseMT {
public:
    typedef typename fsm<T, TRIGGER>::message_t message_t;

    template <typename... Args>
    explicit refCountedTimeSlicer(Args &&...args) : fsm<T, TRIGGER>(std::forward<Args>(args)...) {}

    TRIGGER timeSlice() { return this->callState(message_t(2)); }
    TRIGGER stop() { return this->callState(message_t(3)); }
};

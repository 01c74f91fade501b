/*
 * Turns the throwing timed wait into a status code that a noexcept caller can test.
 */
#include "runtime/win32SyncObject.h"

int Win32SyncObject::tryWait(int timeoutMs) noexcept {
    try {
        return wait(timeoutMs) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

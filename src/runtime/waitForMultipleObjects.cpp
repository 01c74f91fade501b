/*
 * Waits for one or all of several objects by trying each in turn without blocking and sleeping
 * between passes, until enough are obtained or the passes run out.
 */
#include "runtime/waitForMultipleObjects.h"

#include <unistd.h>
#include <vector>

int waitForMultipleObjects(int count, Win32SyncObject *objects[], bool waitAll, int timeoutMs) noexcept {
    try {
        if (timeoutMs != -1 && timeoutMs <= 0) return 0;
        std::vector<bool> found(count > 0 ? count : 0, false);
        int foundCount = 0;
        for (int passes = 0;;) {
            for (int i = 0; i < count; ++i) {
                // An object obtained in an earlier pass is not tried again: its automatic-reset
                // event is already cleared and might not be signalled twice.
                if (found[i]) continue;
                if (!objects[i]->wait(0)) continue;
                found[i] = true;
                if (!waitAll) return i + 1;
                if (++foundCount == count) return 1;
            }
            ::usleep(1000);
            ++passes;
            if (timeoutMs != -1 && passes >= timeoutMs) return 0;
        }
    } catch (...) {
        return -1;
    }
}

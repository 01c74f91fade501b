#pragma once
// How a daemon tells the command that started it whether it came up. The
// command forks and waits on a pipe: the child reports once, when the
// server runs (its ports open, its files and lists loaded) or with the
// reason it did not, so that an init script or a person sees a failed start
// as one, with its reason, instead of a process id that is gone.
//
// Threads: the main thread only, of the parent and of the child. The child
// owns the pipe's writing end (never inherited by programs it starts) and
// closes it with its report; in the foreground there is no pipe and the
// reports do nothing.

#include <string>
#include <sys/types.h>

namespace daemonStart {

// Before the fork; false when the pipe cannot be made.
bool prepare();
// In the child, right after the fork.
void inChild();
// In the parent: waits until the child reports. 0 once it runs; else the
// status to exit with (the child's own when it ended on an error), with
// the child's reason in `reason` (empty when it gave none).
int awaitChild(pid_t child, std::string &reason);

// In the child; only the first report counts.
void succeeded();
void failed(const std::string &reason);

} // namespace daemonStart

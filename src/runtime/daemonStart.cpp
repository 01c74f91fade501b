#include "runtime/daemonStart.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace daemonStart {

namespace {

// The child's first byte says how the start went; a failure's reason follows.
const char kRunning = '+';
const char kFailed = '-';

int gRead = -1;
int gWrite = -1;

void closeFd(int &fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void report(const std::string &bytes)
{
    if (gWrite < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(gWrite, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the command is gone: nobody is left to tell
        done += static_cast<size_t>(n);
    }
    closeFd(gWrite);
}

} // namespace

bool prepare()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    gRead = fds[0];
    gWrite = fds[1];
    return true;
}

void inChild() { closeFd(gRead); }

int awaitChild(pid_t child, std::string &reason)
{
    closeFd(gWrite);
    std::string said;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(gRead, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
        if (said[0] == kRunning) break;
    }
    closeFd(gRead);
    if (!said.empty() && said[0] == kRunning) return 0;
    if (!said.empty() && said[0] == kFailed) reason = said.substr(1);

    // The child ends after a failed start; its log is complete once it has.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
    return 255;
}

void succeeded() { report(std::string(1, kRunning)); }

void failed(const std::string &reason) { report(kFailed + reason); }

} // namespace daemonStart

// The configuration file written back by the running server, on a full disk
// and under a kill at each step of the write: the authhash removal of the
// admin interface and the rewrite at exit leave the file as it was or as it
// is to be, never a part of it, and say so when they could not save it.
//
// The full disk is a small tmpfs in a mount namespace of this test's own;
// the kills come from strace, which stops the server at the chosen system
// call on the chosen file. Both need root, as CI has.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fakeDirectory.h"
#include "support/testSupport.h"

namespace {

const char kStreamOne[] = "streamid_1=1\nstreamauthhash_1=OLDHASH\n";
const char kAdminFm[] = "icy-name:Admin FM\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n";

// Outside CI a machine may lack what these tests need; there they skip.
#define NEED(condition, what)                                                   \
    do {                                                                        \
        if (!(condition)) {                                                     \
            if (std::getenv("CI")) FAIL() << what;                              \
            GTEST_SKIP() << what;                                               \
        }                                                                       \
    } while (0)

// Mounts made from here on are this process's and its children's only.
bool privateMounts()
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A full tmpfs over `folder`, holding the files that were there: nothing
// more fits. Unmounted when the object goes.
class fullDisk {
public:
    explicit fullDisk(const std::string &folder) : m_folder(folder)
    {
        std::vector<std::pair<std::string, std::string>> files;
        if (DIR *d = ::opendir(folder.c_str())) {
            while (const dirent *e = ::readdir(d))
                if (e->d_type == DT_REG) files.emplace_back(e->d_name, testSupport::readFile(folder + "/" + e->d_name));
            ::closedir(d);
        }
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
        if (!m_mounted) return;
        for (const auto &f : files) testSupport::writeFile(folder + "/" + f.first, f.second);
        std::FILE *filler = std::fopen((folder + "/filler").c_str(), "wb");
        const std::string block(4096, 'f');
        while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               std::fflush(filler) == 0) {
        }
        if (filler) std::fclose(filler);
    }
    ~fullDisk()
    {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool ok() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

// The directory's yes to every authhash request.
std::string directoryAccepts(const std::string &, int)
{
    return okReply("<?xml version=\"1.0\" encoding=\"utf-8\"?><response><statusCode>200</statusCode>"
                   "<statusText>OK</statusText><data><authhash></authhash></data></response>");
}

testSupport::loopbackServer::options stationOptions(const std::string &extra = "")
{
    testSupport::loopbackServer::options o;
    o.extra = std::string(kStreamOne) + extra;
    o.directory = directoryAccepts;
    return o;
}

// Asks the directory to remove stream 1's authhash and polls until the
// server answers otherwise than "pending": that answer, or "" when the
// server went away.
std::string removeAuthhash(testSupport::loopbackServer &server)
{
    // The page is there once the source's stream is: its login may still be
    // on the way.
    std::string page;
    std::smatch m;
    for (int i = 0; i < 400 && !std::regex_search(page, m, std::regex("tempid='([0-9]{8})'")); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        page = server.admin("sid=1&pass=AdminPw&mode=register&register=remove");
    }
    if (m.empty()) return "no register page: " + page;
    const std::string poll = "sid=1&pass=AdminPw&mode=processing&tempid=" + m[1].str();
    for (int i = 0; i < 400; ++i) {
        const std::string answer = server.admin(poll);
        if (answer.rfind("HTTP/1.1 666", 0) != 0) return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "still pending";
}

TEST(configSaveE2E, AFullDiskKeepsTheFileAndSaysSo)
{
    NEED(privateMounts(), "no mount namespace of its own (needs root)");
    testSupport::loopbackServer server(stationOptions("configrewrite=1\n"));
    ASSERT_SERVER_UP(server);
    ASSERT_GE(server.legacySource(kAdminFm), 0);
    const std::string before = testSupport::readFile(server.file("vn.conf"));
    fullDisk disk(server.dir().path());
    ASSERT_TRUE(disk.ok());

    const std::string answer = removeAuthhash(server);
    EXPECT_EQ(answer.rfind("HTTP/1.1 667\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Error saving configuration file. Check you have write access."), std::string::npos);
    EXPECT_EQ(testSupport::readFile(server.file("vn.conf")), before);
    EXPECT_TRUE(server.logHas("[CONFIG] Could not backup original file `" + server.file("vn.conf") +
                              "' (No space left on device)"))
        << server.log();

    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(testSupport::readFile(server.file("vn.conf")), before);
    EXPECT_NE(server.log().find("[CONFIG] Could not rewrite config file `" + server.file("vn.conf") +
                                "' (No space left on device); it was left as it was"),
              std::string::npos)
        << server.log();
}

// strace attached to the running server, killing it at the first `call` on
// `path`; false when it could not attach.
class killAt {
public:
    killAt(pid_t server, const std::string &call, const std::string &path)
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            const std::string pid = std::to_string(server);
            const std::string inject = "inject=" + call + ":signal=KILL";
            ::execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-p", pid.c_str(), "-P", path.c_str(),
                     "-e", ("trace=" + call).c_str(), "-e", inject.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Attached once every thread of the server has a tracer.
        const std::string tasks = "/proc/" + std::to_string(server) + "/task";
        for (int i = 0; i < 500 && !m_attached; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            bool all = true, any = false;
            if (DIR *d = ::opendir(tasks.c_str())) {
                while (const dirent *e = ::readdir(d)) {
                    if (e->d_name[0] == '.') continue;
                    any = true;
                    std::ifstream status(tasks + "/" + e->d_name + "/status");
                    std::string line;
                    while (std::getline(status, line))
                        if (line.rfind("TracerPid:", 0) == 0) all = all && std::atoi(line.c_str() + 10) != 0;
                }
                ::closedir(d);
            }
            m_attached = any && all;
        }
    }
    // strace ends by itself once the server is gone. Stopped any other way
    // it can wait for ever on threads that died while it detached, so it is
    // given a while and then killed, which lets the kernel release them.
    ~killAt()
    {
        if (m_pid <= 0) return;
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    bool attached() const { return m_attached; }

private:
    pid_t m_pid = -1;
    bool m_attached = false;
};

// Killed at any step of the edit, the server leaves the file as it was; a
// backup, when there is one, is whole too.
TEST(configSaveE2E, AKillDuringTheEditLeavesTheOldFileWhole)
{
    NEED(::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
    struct moment {
        const char *call;
        const char *file;
    };
    const moment moments[] = {
        {"openat", "vn.conf.backup.rewrite"}, {"write", "vn.conf.backup.rewrite"},
        {"rename", "vn.conf.backup.rewrite"}, {"openat", "vn.conf.rewrite"},
        {"write", "vn.conf.rewrite"},         {"fsync", "vn.conf.rewrite"},
        {"rename", "vn.conf.rewrite"},
    };
    for (const moment &at : moments) {
        SCOPED_TRACE(std::string(at.call) + " " + at.file);
        testSupport::loopbackServer server(stationOptions());
        ASSERT_SERVER_UP(server);
        ASSERT_GE(server.legacySource(kAdminFm), 0);
        const std::string before = testSupport::readFile(server.file("vn.conf"));
        {
            killAt strace(server.process().pid(), at.call, server.file(at.file));
            ASSERT_TRUE(strace.attached());
            EXPECT_EQ(removeAuthhash(server), "");
        }
        EXPECT_EQ(server.stop(SIGKILL), -1000); // killed already: no exit status
        EXPECT_EQ(testSupport::readFile(server.file("vn.conf")), before);
        if (testSupport::fileExists(server.file("vn.conf.backup"))) {
            EXPECT_EQ(testSupport::readFile(server.file("vn.conf.backup")), before);
        }
    }

    // Unhindered, the same edit drops the line and keeps the old file as
    // the backup.
    testSupport::loopbackServer server(stationOptions());
    ASSERT_SERVER_UP(server);
    ASSERT_GE(server.legacySource(kAdminFm), 0);
    const std::string before = testSupport::readFile(server.file("vn.conf"));
    EXPECT_EQ(removeAuthhash(server), "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n");
    EXPECT_EQ(testSupport::readFile(server.file("vn.conf.backup")), before);
    std::string after = before;
    after.erase(after.find("streamauthhash_1=OLDHASH\n"), std::string("streamauthhash_1=OLDHASH\n").size());
    EXPECT_EQ(testSupport::readFile(server.file("vn.conf")), after);
}

} // namespace

/*
 * Checks the uniFile functions against real files, links, pipes and folders, each test in a
 * temporary directory of its own where it needs one. Results are confirmed by a second route, such
 * as testSupport helpers, stat or inode numbers, so that uniFile is not only measured by itself.
 * Two sets of helpers support this: one for the working directory, sorting and exception texts,
 * the other for writer callbacks and file modes. Checks of errno come directly after the call that
 * sets it, because later calls may overwrite it.
 */
#include "runtime/uniFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/testSupport.h"

namespace {

// Runs the test body in another working directory and comes back, even
// when an assertion fails.
struct workingDirectory {
    std::string saved;
    explicit workingDirectory(const std::string &dir) {
        char buf[4096];
        saved = ::getcwd(buf, sizeof(buf)) ? buf : "/";
        // Throws so that the test body does not run in the wrong directory. The destructor is then
        // skipped, which is right because nothing was changed.
        if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
    }
    ~workingDirectory() { (void)::chdir(saved.c_str()); }
};

// The listing order is not part of what is tested, so both sides are sorted before they are
// compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Returns the message for comparison. The marker makes a missing exception show up as a readable
// difference; exceptions of other types pass through.
std::string thrownText(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<nothing thrown>";
}

} // namespace

TEST(uniFile, openSizeExistsAndDeleteOnUtf8Path) {
    testSupport::tempDir dir;
    const uniString::utf8 path(dir.file("caf\xc3\xa9 list.txt"));

    EXPECT_FALSE(uniFile::fileExists(path));
    // Size 0 is also the answer for a missing file, so it cannot be used to tell whether one
    // exists.
    EXPECT_EQ(0u, uniFile::fileSize(path));
    EXPECT_EQ(nullptr, uniFile::fopen(path, "rb"));

    FILE *f = uniFile::fopen(path, "wb");
    ASSERT_NE(nullptr, f);
    std::fputs("hello", f);
    // Closing flushes the buffered bytes; the size checked below could still be 0 without it.
    std::fclose(f);
    EXPECT_TRUE(testSupport::fileExists(path.toStdString())); // the bytes were used as they are
    EXPECT_TRUE(uniFile::fileExists(path));
    EXPECT_TRUE(uniFile::fileExists(path.toStdString()));
    EXPECT_EQ(5u, uniFile::fileSize(path));

    uniFile::unlink(path);
    EXPECT_FALSE(uniFile::fileExists(path));
    uniFile::unlink(path); // deleting a missing file is quietly ignored

    // directories count as existing; an empty file and a missing one both size 0
    EXPECT_TRUE(uniFile::fileExists(dir.path()));
    testSupport::writeFile(dir.file("empty"), "");
    EXPECT_EQ(0u, uniFile::fileSize(uniString::utf8(dir.file("empty"))));
}

TEST(uniFile, directoryFileListAndWildcardExists) {
    testSupport::tempDir dir;
    testSupport::writeFile(dir.file("a.conf"), "x");
    testSupport::writeFile(dir.file("b.conf"), "x");
    testSupport::writeFile(dir.file("c.txt"), "x");

    EXPECT_TRUE(uniFile::directoryFileList("").empty());
    EXPECT_EQ(sorted({dir.file("a.conf"), dir.file("b.conf")}), sorted(uniFile::directoryFileList(dir.path() + "/*.conf")));
    EXPECT_TRUE(uniFile::directoryFileList(dir.path() + "/*.none").empty());
    EXPECT_TRUE(uniFile::wildcardExists(dir.path() + "/*.txt"));
    EXPECT_FALSE(uniFile::wildcardExists(dir.path() + "/*.none"));

    // Declared after dir and so destroyed first: the process has left the directory before dir is
    // destroyed.
    workingDirectory here(dir.path());
    // A pattern without a folder gives names that start with "./", while the next pattern already
    // has that prefix and does not get a second one.
    EXPECT_EQ(sorted({"./a.conf", "./b.conf"}), sorted(uniFile::directoryFileList("*.conf")));
    EXPECT_EQ(std::vector<std::string>{"./c.txt"}, uniFile::directoryFileList("./c.*"));
    // The last component of the temporary path; going up one level and down through it leads back
    // to the same files, and the results keep that folder part as it was given.
    const std::string base = dir.path().substr(dir.path().rfind('/') + 1);
    EXPECT_EQ(std::vector<std::string>{"../" + base + "/c.txt"}, uniFile::directoryFileList("../" + base + "/*.txt"));
}

TEST(uniFile, onlyPathAndNormalizeSlashes) {
    // The result runs up to and including the last slash, so "a/b/" comes back unchanged and a
    // bare file name gives an empty path.
    struct {
        const char *in;
        const char *out;
    } paths[] = {{"/var/log/server.log", "/var/log/"}, {"server.log", ""}, {"/", "/"}, {"", ""}, {"a/b/", "a/b/"}};
    for (const auto &c : paths) EXPECT_EQ(c.out, uniFile::onlyPath(c.in)) << c.in;

    // The text is changed in place and the result says whether anything was replaced. Backslashes
    // turn one for one, so a leading pair becomes two slashes and is not merged.
    struct {
        const char *in;
        const char *out;
        bool changed;
    } slashes[] = {{"logs\\server.log", "logs/server.log", true},
                   {"logs/server.log", "logs/server.log", false},
                   {"", "", false},
                   {"\\\\a\\b", "//a/b", true}};
    for (const auto &c : slashes) {
        uniString::utf8 p(c.in);
        EXPECT_EQ(c.changed, uniFile::normalizeSlashes(p)) << c.in;
        EXPECT_EQ(c.out, p.toStdString()) << c.in;
    }
}

TEST(uniFile, currentWorkingDirectoryEndsInOneSlash) {
    testSupport::tempDir dir;
    {
        workingDirectory here(dir.path());
        std::string cwd = uniFile::getCurrentWorkingDirectory();
        // Stops the test, because back() on an empty string is undefined.
        ASSERT_FALSE(cwd.empty());
        EXPECT_EQ('/', cwd.back());
        // Compares inodes rather than texts, since the temporary path may contain links that the
        // reported directory has resolved.
        struct stat a, b;
        ASSERT_EQ(0, ::stat(cwd.c_str(), &a));
        ASSERT_EQ(0, ::stat(dir.path().c_str(), &b));
        EXPECT_EQ(a.st_ino, b.st_ino);
    }
    workingDirectory root("/");
    // The root already ends in a slash, so appending one blindly would give "//".
    EXPECT_EQ("/", uniFile::getCurrentWorkingDirectory());
}

TEST(uniFile, readFile) {
    testSupport::tempDir dir;
    // The length is passed because the text contains a zero byte, where a plain C string would
    // end.
    std::string content("line one\r\n\0binary\xff", 19);
    content += std::string(100000, 'z'); // more than one read
    testSupport::writeFile(dir.file("data.bin"), content);
    EXPECT_EQ(content, uniFile::readFile(dir.file("data.bin")));

    testSupport::writeFile(dir.file("empty"), "");
    EXPECT_EQ("", uniFile::readFile(dir.file("empty")));

    EXPECT_EQ("File name is empty", thrownText([] { uniFile::readFile(""); }));
    EXPECT_EQ("Failed to open " + dir.file("missing"), thrownText([&] { uniFile::readFile(dir.file("missing")); }));
    // A directory opens but cannot be read: that is an error, not an empty file.
    EXPECT_EQ("Failed to read " + dir.path(), thrownText([&] { uniFile::readFile(dir.path()); }));
}

namespace {

// The text is captured by copy, so the callback stays valid after the argument is gone. It reports
// false on a short write.
const std::function<bool(FILE *)> writeText(const std::string &text) {
    return [text](FILE *f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); };
}

// Uses lstat so that a link is reported as a link and not as its target. If that fails, the zeroed
// struct gives mode 0.
mode_t modeOf(const std::string &path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
}

} // namespace

TEST(uniFile, replaceFileIsWholeOrNothingAndKeepsTheMode) {
    testSupport::tempDir dir;
    const std::string path = dir.file("list.txt");
    testSupport::writeFile(path, "old\n");
    ::chmod(path.c_str(), 0604);
    struct stat before {};
    ::stat(path.c_str(), &before);

    EXPECT_EQ(uniFile::replaceResult::replaced, uniFile::replaceFile(path, writeText("new\n")));
    EXPECT_EQ("new\n", testSupport::readFile(path));
    // The mask drops the file type bits. 0604 is not what creation normally gives (0666 under a
    // umask of 022 is 0644), so it must have been carried over from the old file.
    EXPECT_EQ(0604u, modeOf(path) & 07777);
    struct stat after {};
    ::stat(path.c_str(), &after);
    // A new inode shows that a new file took the place of the old one, which was not rewritten
    // where it stood.
    EXPECT_NE(before.st_ino, after.st_ino);

    // A writer that fails, or throws, leaves the old file and no new one.
    EXPECT_EQ(uniFile::replaceResult::notWritten, uniFile::replaceFile(path, [](FILE *f) {
                  std::fputs("half", f);
                  return false;
              }));
    EXPECT_EQ(EIO, errno); // the writer gave up without a reason of its own
    // The exception reaches the caller unchanged, and the two checks below show that the cleanup
    // happens on this path too.
    EXPECT_THROW(uniFile::replaceFile(path, [](FILE *) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ("new\n", testSupport::readFile(path));
    EXPECT_FALSE(testSupport::fileExists(path + ".rewrite"));

    // A new file; and a folder where the new file would go.
    EXPECT_EQ(uniFile::replaceResult::replaced, uniFile::replaceFile(dir.file("fresh.txt"), writeText("x")));
    EXPECT_EQ("x", testSupport::readFile(dir.file("fresh.txt")));
    // The folder occupies the name used for the new contents, so opening fails before the writer
    // is called and the old file stays as it was.
    ASSERT_EQ(0, ::mkdir((path + ".rewrite").c_str(), 0700));
    EXPECT_EQ(uniFile::replaceResult::notOpened, uniFile::replaceFile(path, writeText("lost")));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_EQ("new\n", testSupport::readFile(path));
}

TEST(uniFile, replaceFileKeepsLinksAndWritesIntoWhatIsNoPlainFile) {
    testSupport::tempDir dir;
    const std::string target = dir.file("target.txt");
    const std::string link = dir.file("link.txt");
    testSupport::writeFile(target, "old");
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    EXPECT_EQ(uniFile::replaceResult::replaced, uniFile::replaceFile(link, writeText("through the link")));
    // The link itself must survive: putting the new file at the link's own path would have turned
    // it into a plain file and left the target old.
    EXPECT_TRUE(S_ISLNK(modeOf(link)));
    EXPECT_EQ("through the link", testSupport::readFile(target));

    // A pipe stays a pipe and gets the bytes.
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // The reader has to be open first, since opening a pipe for writing normally blocks until
    // there is one. O_NONBLOCK lets the reader open without a writer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(uniFile::replaceResult::replaced, uniFile::replaceFile(fifo, writeText("piped")));
    // Zero-filled, so the five bytes read end in a zero and can be compared as a C string.
    char buf[16] = {};
    EXPECT_EQ(5, ::read(reader, buf, sizeof(buf)));
    EXPECT_EQ(std::string("piped"), buf);
    ::close(reader);
    EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
    EXPECT_FALSE(testSupport::fileExists(fifo + ".rewrite"));
}

// Only a regular file within the size limit is opened for reading; a FIFO
// is refused at once rather than waited on, and a folder, a device or a
// file one byte over the limit are refused with their reason.
TEST(uniFile, textFilesAreRegularFilesWithinTheLimit) {
    testSupport::tempDir dir;
    const std::string plain = dir.file("list.txt");
    testSupport::writeFile(plain, "10.0.0.1\n");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string big = dir.file("big");
    {
        FILE *f = std::fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Stretching the file sets its size without writing the data: this one is a single byte
        // over the limit, and the next is exactly at it and must still be usable.
        ASSERT_EQ(0, ::ftruncate(::fileno(f), static_cast<off_t>(uniFile::kMaxTextFileSize) + 1));
        std::fclose(f);
    }
    const std::string atLimit = dir.file("atLimit");
    {
        FILE *f = std::fopen(atLimit.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(0, ::ftruncate(::fileno(f), static_cast<off_t>(uniFile::kMaxTextFileSize)));
        std::fclose(f);
    }
    using state = uniFile::textFileState;
    const struct {
        std::string path;
        state expected;
        std::string problem;
    } rows[] = {
        {plain, state::usable, ""},
        {atLimit, state::usable, ""},
        {dir.file("missing"), state::notOpened, ""},
        {dir.path(), state::notRegular, "not a regular file"},
        {"/dev/zero", state::notRegular, "not a regular file"},
        {fifo, state::notRegular, "not a regular file"},
        {big, state::tooLarge, "larger than 16777216 bytes"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        // Starts as usable so that a refusing call has to store its own state for the rows that
        // expect another.
        state got = state::usable;
        FILE *f = uniFile::openTextFile(row.path, got);
        EXPECT_EQ(got, row.expected);
        EXPECT_EQ(f != nullptr, row.expected == state::usable);
        if (f) std::fclose(f);
        // Asking by path alone must give the same verdict as opening the file.
        EXPECT_EQ(uniFile::textFileStateOf(row.path), row.expected);
        // Only the two refusals based on kind or size have a text. The limit it names, 16777216,
        // is 16 * 1024 * 1024.
        EXPECT_EQ(uniFile::textFileProblem(row.expected), row.problem);
    }
}

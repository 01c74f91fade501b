/*
 * Wraps POSIX file calls for paths held as plain bytes: opening, sizing, listing, reading whole
 * files and replacing them through a temporary file. A replacement runs the caller's writer
 * through a helper that keeps the errno of the first failing step, and only a completely written
 * file reaches the rename. Text files are opened first and judged afterwards on the open
 * descriptor, by the same classification that the check by path uses. No state is kept between
 * calls.
 */
#include "runtime/uniFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <glob.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace uniFile {

namespace {

// The pointer belongs to the text and dies with it or with its next change. A zero byte inside the
// path ends it early for the system calls.
const char *bytes(const uniString::utf8 &text) { return reinterpret_cast<const char *>(text.c_str()); }

// stat follows links, so a link whose target is gone counts as missing.
bool statOk(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// compare clips the range to the text, so a text shorter than the prefix simply does not match.
bool startsWith(const std::string &text, const char *prefix) { return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; }

} // namespace

FILE *fopen(const uniString::utf8 &path, const std::string &mode) { return ::fopen(bytes(path), mode.c_str()); }

void unlink(const uniString::utf8 &path) { ::unlink(bytes(path)); }

namespace {

// Runs `write` on the open file and closes it; false when anything failed,
// with `failure` set to the errno of the first step that did. The file is
// closed and the exception passed on when `write` throws.
bool writeAndClose(FILE *f, const std::function<bool(FILE *)> &write, bool toDisk, int &failure) {
    bool ok = false;
    // Cleared so that an errno left by some earlier call is not reported as the writer's cause.
    errno = 0;
    try {
        ok = write(f);
    } catch (...) {
        ::fclose(f);
        throw;
    }
    // The flush has to come before fsync, which can only force out what has already left the stdio
    // buffer.
    if (!ok)
        failure = errno != 0 ? errno : EIO;
    else if (::fflush(f) != 0 || (toDisk && ::fsync(::fileno(f)) != 0)) {
        failure = errno;
        ok = false;
    }
    // The stream is closed after a failure too, but then `ok` is false and the earlier cause stays
    // in `failure`.
    if (::fclose(f) != 0 && ok) {
        failure = errno;
        ok = false;
    }
    return ok;
}

} // namespace

replaceResult replaceFile(const uniString::utf8 &path, const std::function<bool(FILE *)> &write) {
    // Through a link the file it names is replaced, and the link stays.
    std::string target = path.toStdString();
    // realpath fails when nothing exists at the path yet; the target then stays as the caller gave
    // it. The buffer it returns is malloc'ed and must be freed.
    if (char *resolved = ::realpath(target.c_str(), nullptr)) {
        target = resolved;
        ::free(resolved);
    }
    int failure = 0;
    struct stat st;
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe (/dev/null to keep nothing) is written to as it
        // is; renaming over it would put a plain file in its place.
        FILE *f = ::fopen(target.c_str(), "wb");
        if (!f) return replaceResult::notOpened;
        // No fsync here: it fails on a pipe and would turn a good write into notWritten.
        if (writeAndClose(f, write, false, failure)) return replaceResult::replaced;
        errno = failure;
        return replaceResult::notWritten;
    }

    // Kept in the target's own folder because rename cannot cross file systems.
    const std::string tempName = target + ".rewrite";
    FILE *f = ::fopen(tempName.c_str(), "wb");
    if (!f) return replaceResult::notOpened;
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. A file
    // that did not exist has nothing to copy and keeps the default mode.
    bool ok = !exists || ::fchmod(::fileno(f), st.st_mode & 07777) == 0;
    if (!ok) failure = errno;
    try {
        // The call stands left of && so that it runs, and closes the stream, even when fchmod has
        // failed.
        ok = writeAndClose(f, write, true, failure) && ok;
    } catch (...) {
        ::unlink(tempName.c_str());
        throw;
    }
    if (ok && ::rename(tempName.c_str(), target.c_str()) == 0) return replaceResult::replaced;
    // `ok` still true means the rename failed. Its errno is saved before unlink can overwrite it,
    // and put back afterwards.
    if (ok) failure = errno;
    ::unlink(tempName.c_str());
    errno = failure;
    return replaceResult::notWritten;
}

namespace {

textFileState stateOf(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return textFileState::notRegular;
    // The limit itself is allowed: 16777216 bytes is usable, 16777217 is tooLarge.
    if (static_cast<unsigned long long>(st.st_size) > kMaxTextFileSize) return textFileState::tooLarge;
    return textFileState::usable;
}

} // namespace

FILE *openTextFile(const uniString::utf8 &path, textFileState &state) {
    // Without O_NONBLOCK the open of a FIFO would wait for a writer; it is
    // harmless on the regular file that alone is read.
    const int fd = ::open(bytes(path), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    state = textFileState::notOpened;
    if (fd == -1) return nullptr;
    struct stat st;
    // Asking the descriptor rather than the path judges the very file that will be read, even if
    // the name is pointed elsewhere meanwhile.
    if (::fstat(fd, &st) == 0) state = stateOf(st);
    FILE *f = state == textFileState::usable ? ::fdopen(fd, "rb") : nullptr;
    // Until fdopen succeeds the descriptor must be closed by hand; afterwards fclose does it. The
    // state is corrected so that null never comes with usable.
    if (!f) {
        ::close(fd);
        if (state == textFileState::usable) state = textFileState::notOpened;
    }
    return f;
}

textFileState textFileStateOf(const uniString::utf8 &path) {
    struct stat st;
    if (::stat(bytes(path), &st) != 0) return textFileState::notOpened;
    return stateOf(st);
}

std::string textFileProblem(textFileState state) {
    switch (state) {
    case textFileState::notRegular: return "not a regular file";
    case textFileState::tooLarge: return "larger than " + std::to_string(kMaxTextFileSize) + " bytes";
    default: return std::string();
    }
}

uniString::utf8 numberedBackupName(const uniString::utf8 &path, int n) {
    const std::string name = path.toStdString();
    const std::string::size_type slash = name.rfind('/');
    const std::string::size_type dot = name.rfind('.');
    // "a/b.log" with n = 2 gives "a/b_2.log". In "logs.d/access" the dot at 4 lies before the
    // slash at 6, so the result for 1 is "logs.d/access_1.".
    const bool hasDot = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasDot ? name.substr(0, dot) : name;
    const std::string ext = hasDot ? name.substr(dot + 1) : std::string();
    return uniString::utf8(stem + "_" + std::to_string(n) + "." + ext);
}

bool fileExists(const uniString::utf8 &path) { return statOk(bytes(path)); }

bool fileExists(const std::string &path) { return statOk(path.c_str()); }

bool fileExists(const char *path) { return path && statOk(path); }

size_t fileSize(const uniString::utf8 &path) {
    struct stat st;
    if (::stat(bytes(path), &st) != 0) return 0;
    return static_cast<size_t>(st.st_size);
}

bool wildcardExists(const std::string &pattern) {
    glob_t found;
    int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
    ::globfree(&found);
    // glob reports a pattern without matches as a nonzero code, so zero means at least one path.
    return rc == 0;
}

std::vector<std::string> directoryFileList(const std::string &pattern) {
    std::vector<std::string> result;
    if (pattern.empty()) return result;

    std::string full = pattern;
    if (!startsWith(full, "\\\\") && !startsWith(full, "/") && !startsWith(full, "./") && !startsWith(full, "../"))
        full = "./" + full;

    glob_t found;
    int rc = ::glob(full.c_str(), GLOB_NOSORT, nullptr, &found);
    if (rc == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) result.push_back(found.gl_pathv[i]);
    }
    ::globfree(&found);
    return result;
}

std::string onlyPath(const std::string &path) {
    std::string::size_type pos = path.rfind('/');
    if (pos == std::string::npos) return std::string();
    return path.substr(0, pos + 1);
}

std::string getCurrentWorkingDirectory() {
    char buffer[2047];
    // getcwd also fails when the path and its closing zero do not fit the buffer, so a cut-off
    // path is never returned.
    if (!::getcwd(buffer, sizeof(buffer))) throw std::runtime_error("Could not get current working directory");
    std::string dir(buffer);
    // The root folder is already "/" and must not become "//".
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string readFile(const std::string &fileName) {
    if (fileName.empty()) throw std::runtime_error("File name is empty");
    FILE *f = ::fopen(fileName.c_str(), "rb");
    if (!f) throw std::runtime_error("Failed to open " + fileName);
    std::string content;
    char chunk[8192];
    size_t n;
    while ((n = ::fread(chunk, 1, sizeof(chunk), f)) > 0) content.append(chunk, n);
    // A read error (a directory, an I/O fault) must not pass as a short file.
    bool failed = ::ferror(f) != 0;
    ::fclose(f);
    if (failed) throw std::runtime_error("Failed to read " + fileName);
    return content;
}

bool normalizeSlashes(uniString::utf8 &path) {
    bool changed = false;
    for (auto &byte : path) {
        if (byte == '\\') {
            byte = '/';
            changed = true;
        }
    }
    return changed;
}

} // namespace uniFile

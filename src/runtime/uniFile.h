#pragma once
// Small file-system operations on paths given as UTF-8 bytes. Paths go to
// the system exactly as they are: no case folding, no re-encoding.
// Every function works on its arguments only, so any thread may call any of
// them. The name suffix helpers (uniFile::stripSuffix, uniFile::fileSuffix)
// live with the string utilities.
//
// Only getCurrentWorkingDirectory and readFile throw; the rest report
// failure through their result.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/stringUtil.h"
#include "runtime/uniString.h"

namespace uniFile {

// The open stdio file, or null. The caller closes it.
FILE *fopen(const uniString::utf8 &path, const std::string &mode);

// Deletes the file; a failure is not reported.
void unlink(const uniString::utf8 &path);

// Replaces a file whole or not at all, so that a crash, a kill or a full disk
// leaves either the old file or the complete new one: `write` fills a new
// file beside it (its name + ".rewrite"), which takes the old file's
// permission bits, goes to the disk and is then renamed over the file. A
// path through a link replaces the file the link names; a path that names
// something other than a regular file (a device such as /dev/null) is
// written to in place. When `write` returns false or throws, or a step of
// the file fails, the new file is removed and the old one is left as it was
// (what `write` threw goes on to the caller afterwards). After a failure
// errno holds the cause of the step that failed (EIO when `write` gave up
// without one). Callers serialise replacements of the same path.
enum class replaceResult { replaced, notOpened, notWritten };
replaceResult replaceFile(const uniString::utf8 &path, const std::function<bool(FILE *)> &write);

// Configuration and list files are read whole, line by line, into memory:
// only a regular file of at most kMaxTextFileSize bytes is read. A device
// (/dev/zero never ends), a FIFO (its reader would wait for a writer) or a
// folder is refused, and so is a file too large to be a list.
constexpr size_t kMaxTextFileSize = 16u << 20;
enum class textFileState { usable, notOpened, notRegular, tooLarge };
// The file open for reading ("rb") when the path names a usable file, else
// null, with the reason in `state` either way. Never waits on a FIFO.
FILE *openTextFile(const uniString::utf8 &path, textFileState &state);
// What the path names now, without opening it (a link counts as the file
// it names); notOpened when nothing is there.
textFileState textFileStateOf(const uniString::utf8 &path);
// The reason for the log: "not a regular file", "larger than 16777216
// bytes"; empty for the other states.
std::string textFileProblem(textFileState state);

// Backup n of a file that is rotated: the file's own name before its last
// ".", "_", n, "." and the part after that dot ("name_n." when the name has
// no dot). A dot in a folder name never counts: the backups would point into
// a folder that does not exist.
uniString::utf8 numberedBackupName(const uniString::utf8 &path, int n);

// True when stat succeeds (directories count too).
bool fileExists(const uniString::utf8 &path);
bool fileExists(const std::string &path);
bool fileExists(const char *path);

// Size from stat; 0 when stat fails, so a missing file reads as empty.
size_t fileSize(const uniString::utf8 &path);

// True when the pattern matches at least one path.
bool wildcardExists(const std::string &pattern);

// Paths matching the pattern, in the order glob gives (unsorted). A relative
// pattern is taken as "./" + pattern, so the paths found carry "./" too.
std::vector<std::string> directoryFileList(const std::string &pattern);

// Everything up to and including the last "/"; empty when there is none.
std::string onlyPath(const std::string &path);

// The working directory, always ending in "/".
std::string getCurrentWorkingDirectory();

// The whole file as bytes.
std::string readFile(const std::string &fileName);

// Turns every "\" into "/"; true when at least one was changed.
bool normalizeSlashes(uniString::utf8 &path);

} // namespace uniFile

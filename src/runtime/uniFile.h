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
// (what `write` threw goes on to the caller afterwards). Callers serialise
// replacements of the same path.
enum class replaceResult { replaced, notOpened, notWritten };
replaceResult replaceFile(const uniString::utf8 &path, const std::function<bool(FILE *)> &write);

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

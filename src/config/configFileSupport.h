#pragma once
// Steps that loading the configuration file and writing it back share:
// reading it piece by piece and naming a file the same way however its path
// was spelt.

#include <cstdio>
#include <string>

namespace configFile {

// One read of at most 4095 bytes up to and including a line feed; false at
// the end of the file with nothing read.
bool readPiece(FILE *f, std::string &piece);

// The same file reached by another spelling of its path still counts as the
// same file; a path that does not resolve stays as given.
std::string canonicalName(const std::string &path);

} // namespace configFile

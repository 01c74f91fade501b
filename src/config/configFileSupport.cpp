/*
 * Holds no state between calls: reading goes on from the stream's own position, and the buffer
 * that realpath allocates is freed here once its text is copied.
 */
#include "config/configFileSupport.h"

#include <cstdlib>

namespace configFile {

bool readPiece(FILE *f, std::string &piece)
{
    piece.clear();
    int c = 0;
    while (piece.size() < 4095 && (c = std::fgetc(f)) != EOF) {
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !piece.empty();
}

std::string canonicalName(const std::string &path)
{
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

} // namespace configFile

/*
 * Prints one notice and exits with status 0, starting nothing.
 */
#include <cstdio>

int main() {
    std::puts("vn_dore2: the server core is not built yet");
    return 0;
}

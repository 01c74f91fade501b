/*
 * Passes the arguments after the program name to dispatchCommand and returns its result.
 */
#include <vector>

#include "server/processLifecycle.h"

int main(int argc, char **argv)
{
    argumentList args;
    for (int i = 1; i < argc; ++i) args.push_back(uniString::utf8(argv[i]));
    return dispatchCommand(args);
}

// The command line of a bench tool: options one after another, each a
// flag or a name with one value, and a usage function that ends the tool
// when a value is missing or an option is wrong.
//
//   toolArgs args(argc, argv, usage);
//   while (args.next())
//       if (args.is("--port")) o.port = std::atoi(args.value());
//       else if (args.is("--verbose")) o.verbose = true;
//       else args.unknown();

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>

class toolArgs {
public:
    typedef void (*usageFn)(const char *why); // prints why and the usage, and exits

    toolArgs(int argc, char **argv, usageFn usage) : m_argc(argc), m_argv(argv), m_usage(usage) {}

    // Moves to the next option; false after the last.
    bool next()
    {
        if (++m_at >= m_argc) return false;
        m_name = m_argv[m_at];
        return true;
    }

    bool is(const char *name) const { return m_name == name; }

    // The value after the current option.
    const char *value()
    {
        if (m_at + 1 >= m_argc) fail("missing value for " + m_name);
        return m_argv[++m_at];
    }

    [[noreturn]] void unknown() { fail("unknown option " + m_name); }

    // Load is only ever aimed at this machine.
    static bool isLoopback(const std::string &host)
    {
        in_addr a{};
        return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
    }

private:
    [[noreturn]] void fail(const std::string &why)
    {
        m_usage(why.c_str());
        std::exit(2);
    }

    int m_argc;
    char **m_argv;
    usageFn m_usage;
    int m_at = 0;
    std::string m_name;
};

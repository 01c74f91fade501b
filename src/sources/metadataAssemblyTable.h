#pragma once
// The open metadata assemblies of one connection, keyed by a 32-bit number
// (the source uses the message type, the relay type and id). Bounded: an
// encoder that starts contents and never finishes them must not make the
// server hold more than kMaxAssemblies assemblies or kMaxBytes bytes; past
// either bound the oldest assemblies are dropped and reported to the caller.
//
// Owned by one connection handler and touched only by its network thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "sources/metadataAssembly.h"

class metadataAssemblyTable {
public:
    static constexpr size_t kMaxAssemblies = 64;
    static constexpr size_t kMaxBytes = 1024 * 1024;

    struct addResult {
        metadataAssembly::addOutcome outcome;
        // The whole content when this fragment completed it.
        std::vector<uint8_t> content;
        // Keys of the unfinished assemblies dropped to stay within bounds.
        std::vector<uint32_t> dropped;
    };

    // Span and index already checked as metadataAssembly::add requires. A
    // completed assembly is removed from the table.
    addResult add(uint32_t key, uint16_t span, uint16_t index, const uint8_t *bytes, size_t length);
    void clear();

    size_t size() const { return m_assemblies.size(); }
    size_t heldBytes() const { return m_heldBytes; }

private:
    struct entry {
        metadataAssembly assembly;
        uint64_t started = 0; // order of the assembly's (re)start; lower is older
    };

    void erase(std::map<uint32_t, entry>::iterator it);

    std::map<uint32_t, entry> m_assemblies;
    size_t m_heldBytes = 0;
    uint64_t m_nextStart = 0;
};

#include "sources/metadataAssemblyTable.h"

metadataAssemblyTable::addResult metadataAssemblyTable::add(uint32_t key, uint16_t span, uint16_t index,
                                                            const uint8_t *bytes, size_t length)
{
    addResult result;
    auto it = m_assemblies.find(key);
    if (it == m_assemblies.end()) it = m_assemblies.emplace(key, entry()).first;

    entry &e = it->second;
    const size_t before = e.assembly.heldBytes();
    result.outcome = e.assembly.add(span, index, bytes, length);
    m_heldBytes = m_heldBytes - before + e.assembly.heldBytes();
    // A new assembly always "changes span" from 0, so this also dates new ones.
    if (result.outcome.resetForSpanChange || result.outcome.resetForDuplicate) e.started = m_nextStart++;

    if (result.outcome.complete) {
        result.content = e.assembly.content();
        erase(it);
        return result;
    }

    // Drop the oldest other assemblies first; the one just fed goes only
    // when it alone is past the byte bound.
    while (m_assemblies.size() > kMaxAssemblies || m_heldBytes > kMaxBytes) {
        auto oldest = m_assemblies.end();
        for (auto i = m_assemblies.begin(); i != m_assemblies.end(); ++i)
            if (i->first != key && (oldest == m_assemblies.end() || i->second.started < oldest->second.started))
                oldest = i;
        if (oldest == m_assemblies.end()) oldest = m_assemblies.find(key);
        result.dropped.push_back(oldest->first);
        erase(oldest);
    }
    return result;
}

void metadataAssemblyTable::clear()
{
    m_assemblies.clear();
    m_heldBytes = 0;
}

void metadataAssemblyTable::erase(std::map<uint32_t, entry>::iterator it)
{
    m_heldBytes -= it->second.assembly.heldBytes();
    m_assemblies.erase(it);
}

#include "sources/metadataAssembly.h"

void metadataAssembly::clear()
{
    for (auto &f : fragments) std::vector<uint8_t>().swap(f);
    present.fill(false);
    count = 0;
    m_heldBytes = 0;
}

metadataAssembly::addOutcome metadataAssembly::add(uint16_t newSpan, uint16_t index, const uint8_t *bytes,
                                                   size_t length)
{
    addOutcome outcome;
    if (newSpan != span) {
        clear();
        outcome.resetForSpanChange = true;
        span = newSpan;
    }
    const size_t slot = static_cast<size_t>(index) - 1;
    if (present[slot]) {
        clear();
        outcome.resetForDuplicate = true;
    }
    present[slot] = true;
    fragments[slot].insert(fragments[slot].end(), bytes, bytes + length);
    m_heldBytes += length;
    ++count;
    outcome.complete = count == span;
    return outcome;
}

std::vector<uint8_t> metadataAssembly::content() const
{
    std::vector<uint8_t> out;
    out.reserve(m_heldBytes);
    for (size_t i = 0; i < span && i < kMaxSpan; ++i) out.insert(out.end(), fragments[i].begin(), fragments[i].end());
    return out;
}

/*
 * Rebuilds one metadata content from its numbered fragments. readFragment() parses and
 * range-checks a payload, add() files the bytes under their index and says when the set is
 * complete, and content() then joins them. The check must come first, because add() uses the index
 * unchecked.
 */
#include "sources/metadataAssembly.h"

#include "runtime/stringUtil.h"

namespace {

uint16_t bigEndian16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

} // namespace

bool metadataAssembly::readFragment(uint16_t type, const uint8_t *payload, size_t length, fragment &out,
                                    std::string &problem)
{
    using stringUtil::tos;
    // A payload of exactly 6 bytes passes, as a fragment with no content.
    if (length < kFragmentHead) {
        problem = " Badly formed metadata packet type=" + tos(type) +
                  " content of packet is too small payloadsize=" + tos(length);
        return false;
    }
    out.id = bigEndian16(payload);
    out.span = bigEndian16(payload + 2);
    out.index = bigEndian16(payload + 4);
    out.bytes = payload + kFragmentHead;
    out.length = length - kFragmentHead;
    if (out.span < 1 || out.span > kMaxSpan || out.index < 1 || out.index > out.span) {
        problem = " Badly formed metadata packet type=" + tos(type) + " id=" + tos(out.id) + " span=" +
                  tos(out.span) + " index=" + tos(out.index);
        return false;
    }
    return true;
}

void metadataAssembly::clear()
{
    // Swapping with a temporary releases the memory; vector::clear() would keep the capacity.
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
    // With span 3, fragments 1, 2, 2 leave just the last one held and count at 1.
    if (present[slot]) {
        clear();
        outcome.resetForDuplicate = true;
    }
    present[slot] = true;
    fragments[slot].insert(fragments[slot].end(), bytes, bytes + length);
    m_heldBytes += length;
    ++count;
    // Enough as a test, since no slot is ever counted twice.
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

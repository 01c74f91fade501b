#pragma once
// One cacheable metadata content being put back together from its numbered
// fragments (each fragment says how many there are, its span, and which one
// it is, its index). Used by the Quavera source and the Quavera relay; a
// plain record owned by the one connection handler that fills it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class metadataAssembly {
public:
    static constexpr uint16_t kMaxSpan = 32;

    // What adding one fragment did, so the caller can log it its own way.
    struct addOutcome {
        bool resetForSpanChange = false;
        bool resetForDuplicate = false;
        bool complete = false;
    };

    // One fragment as a cacheable metadata message carries it: a head of
    // three big-endian numbers (id, span, index), then its share of the
    // content.
    struct fragment {
        uint16_t id = 0;
        uint16_t span = 0;
        uint16_t index = 0;
        const uint8_t *bytes = nullptr; // inside the payload that was read
        size_t length = 0;
    };
    static constexpr size_t kFragmentHead = 6;

    // Reads the payload of one message of `type`. False for a payload too
    // short for the head, or a span or index that add() cannot take; then
    // `problem` is the text of the error line (after the log prefix).
    static bool readFragment(uint16_t type, const uint8_t *payload, size_t length, fragment &out,
                             std::string &problem);

    metadataAssembly() = default;

    // Every fragment emptied and marked absent, count 0; the span stays.
    void clear();

    // The reassembly step for one fragment; span and index must already be
    // checked (1 <= index <= span <= kMaxSpan). A changed span or a fragment
    // seen before starts the assembly over with this fragment.
    addOutcome add(uint16_t span, uint16_t index, const uint8_t *bytes, size_t length);

    // Fragments 1 to span joined in index order.
    std::vector<uint8_t> content() const;
    // Bytes held by the fragments.
    size_t heldBytes() const { return m_heldBytes; }

    uint16_t span = 0;
    uint16_t count = 0;
    std::array<std::vector<uint8_t>, kMaxSpan> fragments;
    std::array<bool, kMaxSpan> present{};

private:
    size_t m_heldBytes = 0;
};

#pragma once
// The elements a compiled filename pattern is made of. Each element searches
// backwards: find(data, from, limit) looks for its match inside
// data[limit, from) and, of several, takes the one nearest to from.
// capture then keeps what the element matched, storeToken writes it into the
// token map. Owned by the impl object (or the optional sequence) holding
// them; used by the one thread using their extractor.

#include <cstddef>

#include "metadata/filenameMetadata_impl.h"
#include "runtime/uniString.h"

class filenameMetadata::impl::parseState {
public:
    virtual ~parseState();
    // The base answers everything before from: (limit, from).
    virtual bool find(const uniString::utf32 &data, size_t from, size_t limit, span &found);
    virtual void capture(const uniString::utf32 &data, const span &matched);
    virtual void storeToken(tokenMap_t &tokens) const;
    virtual uniString::utf8 toString() const = 0;
    virtual void clear();
    virtual bool isOptional() const;
    // True when find alone fixes the element's extent: its match is never
    // shortened to make room for the element before it.
    virtual bool isFixed() const;
};

// Literal text, never empty.
class filenameMetadata::impl::parseState_fixed : public filenameMetadata::impl::parseState {
public:
    explicit parseState_fixed(const uniString::utf32 &text) : m_text(text) {}
    bool find(const uniString::utf32 &data, size_t from, size_t limit, span &found) override;
    uniString::utf8 toString() const override;
    bool isFixed() const override { return true; }

private:
    uniString::utf32 m_text;
};

// %#: a run of digits, kept nowhere.
class filenameMetadata::impl::parseState_digits : public filenameMetadata::impl::parseState {
public:
    bool find(const uniString::utf32 &data, size_t from, size_t limit, span &found) override;
    uniString::utf8 toString() const override;
};

// %Y: four consecutive digits, stored as TYER.
class filenameMetadata::impl::parseState_year : public filenameMetadata::impl::parseState {
public:
    bool find(const uniString::utf32 &data, size_t from, size_t limit, span &found) override;
    void capture(const uniString::utf32 &data, const span &matched) override;
    void storeToken(tokenMap_t &tokens) const override;
    uniString::utf8 toString() const override;
    void clear() override { m_value.clear(); }
    bool isFixed() const override { return true; }

private:
    uniString::utf32 m_value;
};

// %N, %R, %A, %G: free text stored under the frame id, trimmed; with an
// empty frame id the wildcard *, which keeps nothing.
class filenameMetadata::impl::parseState_stringSymbol : public filenameMetadata::impl::parseState {
public:
    explicit parseState_stringSymbol(const uniString::utf8 &frameId) : m_frameId(frameId) {}
    void capture(const uniString::utf32 &data, const span &matched) override;
    void storeToken(tokenMap_t &tokens) const override;
    uniString::utf8 toString() const override;
    void clear() override { m_value.clear(); }

private:
    uniString::utf8 m_frameId;
    uniString::utf32 m_value;
};

// [ ... ]: a sequence that either matches as a whole or holds nothing. Owns
// its elements, none of which is another optional sequence.
class filenameMetadata::impl::parseState_optional : public filenameMetadata::impl::parseState {
public:
    parseState_optional() {}
    ~parseState_optional() override;
    parseState_optional(const parseState_optional &) = delete;
    parseState_optional &operator=(const parseState_optional &) = delete;

    // Takes the element over.
    void add(parseState *element) { m_elements.push_back(element); }

    bool find(const uniString::utf32 &data, size_t from, size_t limit, span &found) override;
    void capture(const uniString::utf32 &data, const span &matched) override;
    void storeToken(tokenMap_t &tokens) const override;
    uniString::utf8 toString() const override;
    void clear() override;
    bool isOptional() const override { return true; }
    bool isFixed() const override;

private:
    stateList_t m_elements;
};

/*
 * Passes each call on the handle to the implementation object it owns, which does the matching and
 * holds the tokens. Access goes through one null check that names the failing operation.
 */
#include "metadata/filenameMetadata.h"

#include <stdexcept>
#include <string>

#include "metadata/filenameMetadata_impl.h"

// Paired with the delete in the destructor; the handle cannot be copied, so the object is deleted
// once.
filenameMetadata::filenameMetadata() : m_impl(new impl) {}

filenameMetadata::~filenameMetadata()
{
    delete m_impl;
}

filenameMetadata::impl &filenameMetadata::checkedImpl(const char *operation) const
{
    if (!m_impl)
        throw std::logic_error(std::string(operation) + " internal impl object is null");
    return *m_impl;
}

void filenameMetadata::setPattern(const uniString::utf8 &pattern)
{
    checkedImpl("setPattern").setPattern(pattern);
}

void filenameMetadata::parse(const uniString::utf8 &data)
{
    checkedImpl("parse").parse(data);
}

const filenameMetadata::tokenMap_t &filenameMetadata::getTokens() const
{
    return checkedImpl("getTokens").m_tokens;
}

size_t filenameMetadata::countTokens() const
{
    return checkedImpl("countTokens").m_tokens.size();
}

uniString::utf8 &filenameMetadata::operator[](const uniString::utf8 &frameId)
{
    return checkedImpl("operator[]").m_tokens[frameId];
}

// Erasing an id that is not there does nothing.
void filenameMetadata::deleteToken(const uniString::utf8 &frameId)
{
    checkedImpl("deleteToken").m_tokens.erase(frameId);
}

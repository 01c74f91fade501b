/*
 * Makes outside text fit for header lines and title blocks, hands out the shared audio snapshots,
 * and works out a listener's limits and its wait for the socket. Text for a title block passes
 * through fitTitleText first, which keeps the length byte in range. The free functions keep
 * nothing between calls, while timeLimits holds both limits so that its two getters share one read
 * of the options.
 */
#include "listeners/listenerCommon.h"

#include <algorithm>
#include <ctime>

#include "config/config.h"

namespace listenerCommon {

uniString::utf8 headerValue(const uniString::utf8 &value)
{
    uniString::utf8 out;
    out.reserve(value.size());
    for (unsigned char c : value)
        if (c >= 0x20 && c != 0x7F) out.push_back(c);
    return out;
}

namespace {

// The largest cut no longer than `limit` that does not split a UTF-8
// sequence: back off while the first byte left out is a continuation byte.
size_t utf8Cut(const uniString::utf8 &text, size_t limit)
{
    if (limit >= text.size()) return text.size();
    // The index stays in range because limit is below the size here. With the bytes C3 A9 and a
    // limit of 1, text[1] is a continuation byte, so the cut moves back to 0 and drops the whole
    // character.
    size_t cut = limit;
    while (cut > 0 && (text[cut] & 0xC0) == 0x80) --cut;
    return cut;
}

} // namespace

uniString::utf8 fitTitleText(const uniString::utf8 &text)
{
    if (text.size() <= kMaxTitleBlockText) return text;
    static const uniString::utf8 closing("';");
    const bool closed = text.size() >= 2 && text.compare(text.size() - 2, 2, closing) == 0;
    if (!closed) return text.substr(0, utf8Cut(text, kMaxTitleBlockText));
    // Two bytes are held back, 4077 of 4079, so the text still fits once the closing is put back.
    uniString::utf8 out = text.substr(0, utf8Cut(text, kMaxTitleBlockText - closing.size()));
    out += closing;
    return out;
}

std::vector<uint8_t> titleBlock(const uniString::utf8 &text)
{
    const uniString::utf8 fitted = fitTitleText(text);
    // Adding 16 rather than 15 leaves room for the zero byte: 15 bytes take 1 unit, 16 take 2, and
    // the longest text, 4079, takes 255.
    const size_t units = fitted.empty() ? 0 : (fitted.size() + 16) / 16;
    std::vector<uint8_t> block(1 + 16 * units, 0);
    block[0] = static_cast<uint8_t>(units);
    for (size_t i = 0; i < fitted.size(); ++i) block[1 + i] = fitted[i];
    return block;
}

uniString::utf8 extractTitle(const uniString::utf8 &metadata)
{
    static const uniString::utf8 open("itle='");
    static const uniString::utf8 close("';");
    const size_t start = metadata.find(open);
    if (start == uniString::utf8::npos) return uniString::utf8();
    const size_t from = start + open.size();
    // An apostrophe alone does not end the title: "itle='It's';" gives "It's".
    const size_t end = metadata.find(close, from);
    if (end == uniString::utf8::npos) return uniString::utf8();
    return metadata.substr(from, end - from);
}

bool isSafeRedirectUrl(const uniString::utf8 &url)
{
    if (url.empty()) return false;
    // As unsigned char, UTF-8 bytes from 0x80 up pass; as negative values they would count as
    // control bytes.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'') return false;
    return true;
}

snapshot_t icySnapshot(specialFileData &holder) { return holder.icySnapshot(); }

snapshot_t quavSnapshot(specialFileData &holder) { return holder.quavSnapshot(); }

uint64_t listenerTimeLimitSeconds(size_t streamId)
{
    const size_t minutes = gOptions.streamListenerTimeIsSet(streamId) ? gOptions.streamListenerTime(streamId)
                                                                       : gOptions.listenerTime();
    return static_cast<uint64_t>(minutes) * 60;
}

void timeLimits::refresh(size_t streamId)
{
    const time_t now = ::time(nullptr);
    // Tests for the same second, not for age, so a clock set back also leads to a new read.
    if (m_read && now == m_readAt && streamId == m_streamId) return;
    m_listenerSeconds = listenerTimeLimitSeconds(streamId);
    m_sendSeconds = gOptions.stream_autoDumpSourceTime(streamId);
    m_readAt = now;
    m_streamId = streamId;
    m_read = true;
}

uint64_t timeLimits::listenerSeconds(size_t streamId)
{
    refresh(streamId);
    return m_listenerSeconds;
}

int timeLimits::sendSeconds(size_t streamId)
{
    refresh(streamId);
    return m_sendSeconds;
}

runnable::timeSliceResult waitWritable(socketOps::tSOCKET socket, time_t lastActivity, int limit)
{
    return runnable::timeSliceResult::waitWritable(
        socket, runnable::timeSliceResult::secondsLeft(lastActivity, limit, ::time(nullptr)));
}

} // namespace listenerCommon

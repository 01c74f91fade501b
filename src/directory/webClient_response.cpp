// Reading the answer to the request just sent: status line, headers, a body
// by length, until close or in chunks, trailers and redirects. Runs on the
// client's network thread like the request states.

#include "directory/webClient.h"

#include "config/config.h"
#include "core/serverLog.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"

namespace {

// Throws a plain runtime_error, where failRetry throws immediate_retry_exception, so the choice
// between the two decides which kind of failure the catcher sees. Malformed headers and oversized
// bodies use this one; a broken or silent connection within a body uses failRetry.
[[noreturn]] void fail(const uniString::utf8 &prefix, const uniString::utf8 &text)
{
    throw std::runtime_error((prefix + text).toStdString());
}

[[noreturn]] void failRetry(const uniString::utf8 &prefix, const uniString::utf8 &text)
{
    throw webClient::immediate_retry_exception((prefix + text).toStdString());
}

// Gives -1 for anything that is not a hex digit, which parseChunkSize uses as its end-of-number
// test.
int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The leading hexadecimal number of a chunk size line, as "%x" reads it;
// saturates instead of wrapping so an oversized chunk cannot pass as small.
uint64_t parseChunkSize(const uniString::utf8 &text)
{
    size_t i = 0;
    // The prefix is skipped only when a hex digit follows it: "0x1F" starts at index 2 and gives
    // 31, while "0xg" starts at index 0, reads the 0 and stops at the x. The length test keeps
    // text[2] in range.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hexValue(text[2]) >= 0) i = 2;
    uint64_t value = 0;
    for (; i < text.size() && hexValue(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<uint64_t>(hexValue(text[i]));
        // Tested after each digit, so value is at most 0xFFFFFFFF before the next multiplication
        // and 64 bits cannot overflow. The result returned here is above the 0x7FFFFFFF limit that
        // state_GetChunkSize applies.
        if (value > 0xFFFFFFFFull) return 0xFFFFFFFFull + 1;
    }
    return value;
}

} // namespace

// Lines are held to `maxheaderlinesize`, and the server may be silent
// between their bytes for stream 1's `streamautodumpsourcetime`.
bool webClient::readLine(timeSliceResult &result)
{
    const int limit = gOptions.stream_autoDumpSourceTime(1);
    try {
        m_conn.checkIdle(limit, " Timeout waiting for data");
        // A line may arrive over several time slices, so it gathers in the member m_lineBuffer.
        // Each state that gets true must take the line and clear the buffer before the next one is
        // read.
        if (m_conn.readLine(m_lineBuffer, gOptions.maxHeaderLineSize())) return true;
    } catch (const std::exception &ex) {
        // Whatever the connection throws here, a timeout included, becomes a retry exception.
        throw immediate_retry_exception(ex.what());
    }
    // Set only when false is returned; the calling state hands it back unchanged and is entered
    // again later.
    result = m_conn.waitReadable(m_conn.idleDeadline(limit));
    return false;
}

// Takes one line per call and stays the current state until the blank line. A result code of 0
// marks that the status line is still to come, so m_response must be reset before each answer.
runnable::timeSliceResult webClient::state_ParseHeader()
{
    timeSliceResult wait;
    if (!readLine(wait)) return wait;
    m_conn.touch();
    const uniString::utf8 line = m_lineBuffer;
    m_lineBuffer.clear();
    uniString::utf8 t = stringUtil::stripWhitespace(line);
    const timeSliceResult result = timeSliceResult::runAgain();

    if (m_response.m_resultCode == 0) {
        size_t pos = t.find(' ');
        if (pos == uniString::utf8::npos) fail(m_logPrefix, " Badly formed HTTP response [" + line + "]");
        // For "HTTP/1.1 200 OK" the first cut leaves "200 OK", and the second gives code 200 and
        // reason "OK".
        t = stringUtil::stripWhitespace(t.substr(pos));
        pos = t.find(' ');
        if (pos == uniString::utf8::npos) fail(m_logPrefix, " Badly formed HTTP response [" + line + "]");
        m_response.m_resultCode = stringUtil::atoi(t.substr(0, pos));
        m_response.m_reason = stringUtil::stripWhitespace(t.substr(pos));
    } else if (!t.empty()) {
        // The split is at the first colon, so a value that has colons of its own, such as a
        // redirect target, stays whole.
        const size_t colon = t.find(':');
        if (colon == uniString::utf8::npos) fail(m_logPrefix, " Badly formed HTTP header line [" + line + "]");
        if (m_response.m_headers.size() > gOptions.maxHeaderLineCount())
            fail(m_logPrefix, " Badly formed HTTP response. Max header lines exceeded");
        const uniString::utf8 name = stringUtil::stripWhitespace(t.substr(0, colon));
        const uniString::utf8 value = stringUtil::stripWhitespace(t.substr(colon + 1));
        if (name.empty()) fail(m_logPrefix, " Bad HTTP header string [" + line + "]");
        // endOfHeaders looks names up in lower case, so they are stored that way. A repeated
        // header replaces the earlier value.
        m_response.m_headers[stringUtil::toLower(name)] = value;
    } else {
        endOfHeaders();
    }
    return result;
}

// Chooses the next state from the result code, or throws. The queue lock is held throughout
// because the front request is read for error texts and rewritten in place by a redirect.
void webClient::endOfHeaders()
{
    stackLock sl(m_queueLock);
    if (gOptions.webClientDebug()) serverLog::debug(m_logPrefix + headersToString(m_response.m_headers));
    // Gives the reference a target when the queue is empty; a redirect then alters only this
    // local.
    request dummy;
    request &front = m_requestQueue.empty() ? dummy : m_requestQueue.front();
    const int code = m_response.m_resultCode;

    if (code == 200) {
        m_redirectCount = 0;
        // From here m_remaining counts the body bytes still to come: 0 means done and -1 means no
        // length is known, so the body runs until the server closes.
        m_remaining = stringUtil::mapGetInt(m_response.m_headers, "content-length", -1);
        const uniString::utf8 encoding = stringUtil::mapGet(m_response.m_headers, "transfer-encoding", "");
        // Chunked coding wins over a content length: state_GetChunkSize overwrites m_remaining
        // with the size of each chunk.
        if (encoding.find(uniString::utf8("chunked")) != uniString::utf8::npos) {
            m_state = &webClient::state_GetChunkSize;
        } else {
            // Refuses an announced length before reading any of it; receiveBody applies the same
            // cap to bodies of unknown length as they arrive.
            if (m_remaining > 0 && static_cast<size_t>(m_remaining) > maxResponseBodyBytes)
                fail(m_logPrefix, " Response body too large (" + stringUtil::tos(m_remaining) + " bytes)");
            m_state = &webClient::state_GetBody;
        }
    } else if (code >= 300 && code <= 399) {
        const uniString::utf8 location = stringUtil::mapGet(m_response.m_headers, "location", "");
        serverLog::warning(m_logPrefix + " Received redirect to " + safeText::forLog(location));
        // Counted before the comparison, so with a limit of 5 the sixth redirect in a row throws.
        // Any answer outside 300 to 399 sets the count back to 0.
        if (++m_redirectCount > gOptions.maxHTTPRedirects()) fail(m_logPrefix, " Max redirects exceeded");
        retargetRequest(location, front, m_logPrefix);
        // The redirect's own body is never read, and the new target may be another host, so this
        // connection cannot carry the next request.
        closeConnection();
        m_state = &webClient::state_Idle;
    } else if (code >= 400 && code <= 499) {
        // Must come before fail, which does not return.
        m_redirectCount = 0;
        fail(m_logPrefix, " Request [" + requestURL(front) + "] returned error " + stringUtil::tos(code) + " " +
                              m_response.m_reason);
    } else {
        m_redirectCount = 0;
        fail(m_logPrefix, " Request [" + requestURL(front) + "] generated unknown HTTP response code (" +
                              stringUtil::tos(code) + ") " + m_response.m_reason);
    }
}

// Splits an absolute url into host, port and path. After the scheme, "host:8080/a/b" has its colon
// at 4 and its slash at 9, giving "host", 8080 and "/a/b".
void webClient::retargetRequest(const uniString::utf8 &url, request &r, const uniString::utf8 &prefix)
{
    const size_t scheme = url.find(uniString::utf8("://"));
    // A relative target has no scheme and is refused, as is a missing location header, which
    // arrives here as an empty string.
    if (scheme == uniString::utf8::npos) fail(prefix, " Parse error in url (" + url + ")");
    const uniString::utf8 rest = url.substr(scheme + 3);
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');

    uniString::utf8 host;
    int port = 80;
    // A colon behind the first slash belongs to the path: "host/a:b" keeps port 80. With no slash
    // at all, substr up to npos takes the whole rest as the host.
    if (colon == uniString::utf8::npos || (slash != uniString::utf8::npos && slash < colon)) {
        host = rest.substr(0, slash);
    } else {
        host = rest.substr(0, colon);
        const size_t end = slash == uniString::utf8::npos ? rest.size() : slash;
        port = stringUtil::atoi(rest.substr(colon + 1, end - colon - 1));
    }
    // Only these three change; method, query and body go to the new target as they were.
    r.m_host = host;
    r.m_port = port;
    r.m_path = slash == uniString::utf8::npos ? uniString::utf8() : rest.substr(slash);
}

// The server may be silent within a body for `yptimeout`.
bool webClient::receiveBody(timeSliceResult &result, bool closeEndsBody)
{
    // Reads until m_remaining is 0 and returns true, or returns false with the wait in result once
    // no bytes are ready. Progress is kept in m_remaining and m_body, so a later call simply
    // continues.
    const int limit = gOptions.ypTimeout();
    try {
        m_conn.checkIdle(limit, " Timeout waiting for data");
    } catch (const std::exception &ex) {
        failRetry(m_logPrefix, ex.what());
    }

    static const size_t blockSize = 32768;
    uint8_t block[blockSize];
    while (m_remaining != 0) {
        size_t want = blockSize;
        // Never asks for more than the body or chunk still holds, since the bytes after it belong
        // to the next line. With 40000 left, a full first block leaves 7232 for the second read.
        if (m_remaining > 0 && static_cast<size_t>(m_remaining) < want) want = static_cast<size_t>(m_remaining);
        bool closed = false;
        size_t n = 0;
        try {
            n = m_conn.receiveOrClose(block, want, closed, connection::kStreamData);
        } catch (const std::exception &ex) {
            failRetry(m_logPrefix, ex.what());
        }
        if (closed) {
            // A close is a proper end only where the caller allows it and no length was given;
            // with a length of 100 and 60 bytes received it is a failure.
            if (closeEndsBody && m_remaining < 1) {
                m_remaining = 0;
                break;
            }
            failRetry(m_logPrefix, " Remote socket closed while waiting for stream data");
        }
        if (n == 0) {
            result = m_conn.waitReadable(m_conn.idleDeadline(limit));
            return false;
        }
        if (m_response.m_body.size() + n > maxResponseBodyBytes)
            fail(m_logPrefix, " Response body too large (more than " + stringUtil::tos(maxResponseBodyBytes) +
                                  " bytes)");
        m_response.m_body.insert(m_response.m_body.end(), block, block + n);
        // A negative count stays as it is and keeps meaning "until close". A positive one cannot
        // drop below 0, because n is at most want.
        if (m_remaining > 0) m_remaining -= static_cast<int>(n);
    }
    return true;
}

runnable::timeSliceResult webClient::state_GetBody()
{
    timeSliceResult result;
    if (!receiveBody(result, true)) return result;
    m_state = &webClient::state_ResponseComplete;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_GetChunkSize()
{
    timeSliceResult wait;
    if (!readLine(wait)) return wait;
    m_conn.touch();
    uniString::utf8 t = stringUtil::stripWhitespace(m_lineBuffer);
    m_lineBuffer.clear();
    // Anything after a semicolon is a chunk extension and is dropped: "1a;x=y" gives 26.
    const size_t semicolon = t.find(';');
    if (semicolon != uniString::utf8::npos) t = stringUtil::stripWhitespace(t.substr(0, semicolon));
    m_remaining = 0;
    if (!t.empty()) {
        const uint64_t size = parseChunkSize(t);
        // Keeps the size within an int for the cast below.
        if (size > 0x7FFFFFFFull) failRetry(m_logPrefix, " Bad content length in body chunk " + t);
        if (m_response.m_body.size() + size > maxResponseBodyBytes)
            fail(m_logPrefix, " Response body too large (more than " + stringUtil::tos(maxResponseBodyBytes) +
                                  " bytes)");
        m_remaining = static_cast<int>(size);
    }
    // A size of 0 marks the last chunk, after which only trailer lines follow.
    m_state = m_remaining > 0 ? &webClient::state_GetChunkData : &webClient::state_GetChunkTrailer;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_GetChunkData()
{
    timeSliceResult result;
    // A close inside a chunk is always a failure, hence false.
    if (!receiveBody(result, false)) return result;
    m_state = &webClient::state_GetChunkTerminator;
    return timeSliceResult::runAgain();
}

runnable::timeSliceResult webClient::state_GetChunkTerminator()
{
    timeSliceResult wait;
    if (!readLine(wait)) return wait;
    // The line break that follows the chunk data reads as an empty line. Anything else means that
    // the announced size and the data disagree.
    if (!stringUtil::stripWhitespace(m_lineBuffer).empty())
        failRetry(m_logPrefix, " chunk terminator was not empty.");
    m_lineBuffer.clear();
    m_state = &webClient::state_GetChunkSize;
    m_conn.touch();
    return timeSliceResult::runAgain();
}

// Takes one trailer per call until the blank line that completes the response. Unlike a header, a
// trailer with an empty value is refused.
runnable::timeSliceResult webClient::state_GetChunkTrailer()
{
    timeSliceResult wait;
    if (!readLine(wait)) return wait;
    const uniString::utf8 line = m_lineBuffer;
    m_lineBuffer.clear();
    const uniString::utf8 t = stringUtil::stripWhitespace(line);
    const timeSliceResult result = timeSliceResult::runAgain();
    if (t.empty()) {
        m_state = &webClient::state_ResponseComplete;
        return result;
    }
    const size_t colon = t.find(':');
    if (colon == uniString::utf8::npos) fail(m_logPrefix, " Badly formed HTTP trailer line [" + line + "]");
    if (m_response.m_trailers.size() > gOptions.maxHeaderLineCount())
        fail(m_logPrefix, " Badly formed HTTP response. Max trailer lines exceeded");
    const uniString::utf8 name = stringUtil::stripWhitespace(t.substr(0, colon));
    const uniString::utf8 value = stringUtil::stripWhitespace(t.substr(colon + 1));
    if (name.empty() || value.empty()) fail(m_logPrefix, " Bad HTTP trailer string [" + line + "]");
    m_response.m_trailers[stringUtil::toLower(name)] = value;
    return result;
}

////////////////////////////////////////////////////////////////////////////
// Debug texts

uniString::utf8 webClient::headersToString(const textMap &headers)
{
    uniString::utf8 out = "headers=[\n";
    for (const auto &entry : headers) out += "    " + entry.first + " : " + entry.second + "\n";
    out += "]\n";
    return out;
}

uniString::utf8 webClient::responseToString(const response &r)
{
    uniString::utf8 out = "code=" + stringUtil::tos(r.m_resultCode) + " reason=" + r.m_reason + "\n";
    out += headersToString(r.m_headers);
    out += "body=[\n";
    out += uniString::utf8(r.m_body.begin(), r.m_body.end());
    out += "\n]";
    return out;
}

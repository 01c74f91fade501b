#pragma once
// One player of one stream over the ICY protocol: the "ICY 200 OK" header
// lines, the stream's intro once, then the audio of the stream's ICY ring
// with a title block after every `metainterval` bytes when the player asked
// for titles, and the stream's backup audio in a loop while it has no source.
//
// The attach, the refusals, the limits, the access log and the send steps
// are listenerBase's, as are its thread and lock rules and what it
// releases. Audio is sent straight out of the ring; the intro and backup are
// shared snapshots; only the title block is our own.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/peerName.h"
#include "listeners/httpRequestInfo.h"
#include "listeners/listenerBase.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class protocol_corvane1Client final : public listenerBase {
public:
    // Takes over the front door's connection; performs no I/O.
    protocol_corvane1Client(connection &&conn, const httpRequestInfo &request);
    ~protocol_corvane1Client() override;

    uniString::utf8 name() const override { return "protocol_corvane1Client"; }

    // The refusal texts with the version in place, built once per process.
    static const uniString::utf8 &icyUnavailableText();
    static const uniString::utf8 &icyFullText();

    // The longest text a title block can carry: 255 sixteen-byte units, with
    // at least one zero byte after the text.
    static constexpr size_t kMaxTitleBlockText = 255 * 16 - 1;
    // The text unchanged when it fits a title block; otherwise cut at a UTF-8
    // character boundary so that it does, keeping a closing "';" when the
    // text ended with one, so the player still reads a well-formed title.
    static uniString::utf8 fitTitleText(const uniString::utf8 &text);
    // One whole title block for the text: the length byte N, the text and
    // zero bytes up to 1 + 16 N bytes; the single byte 0 for an empty text.
    static std::vector<uint8_t> titleBlock(const uniString::utf8 &text);
    // The text between the first "itle='" and the next "';" after it; empty
    // when either is missing.
    static uniString::utf8 extractTitle(const uniString::utf8 &metadata);

private:
    // In wire order, after the shared attach and header send.
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendIntroData();
    timeSliceResult state_SendStreamData();
    timeSliceResult state_SendBackupData();

    bool pvt_debugOn() const override;
    uniString::utf8 pvt_unavailableAnswer() const override { return icyUnavailableText(); }
    uniString::utf8 pvt_fullAnswer() const override { return icyFullText(); }
    timeSliceResult pvt_admitted() override;
    uniString::utf8 pvt_accessLogTitle() const override { return extractTitle(m_lastMetadata); }
    void pvt_countSent(size_t sent) override;

    uniString::utf8 pvt_responseHeader();
    timeSliceResult pvt_sendTitleBlock(const uniString::utf8 &text, state_t after);
    // The ring's audio from the read position up to the write position in
    // one send, with the title block at every title point the writer has
    // passed; a title is taken only when all the audio before it went out.
    timeSliceResult pvt_sendRun(const streamData::ringBuffer &ring);
    // The title block now going out (or cut short) is that of `text`.
    void pvt_takeTitle(const uniString::utf8 &text);
    // A piece of the intro or the backup up to the next title point (and
    // not past `end`), or the empty title due there; `self` is the state
    // that sends it.
    timeSliceResult pvt_sendFromSnapshot(const std::vector<uint8_t> &copy, size_t &offset, size_t end, state_t self);
    // Audio bytes that may go before the next title point, `since` bytes
    // after the last one.
    size_t pvt_roomBeforeTitle(size_t length, size_t since) const;
    void pvt_resetReadPosition();

    uniString::utf8 m_lastMetadata;
    std::vector<uint8_t> m_metadataBlock;
    uint64_t m_readPos = 0;
    bool m_wantMetadata = false;
    size_t m_metaInterval = 8192;
    size_t m_bytesSinceMetadata = 0;
};

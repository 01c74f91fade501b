/*
 * Connects the seams of the lower layers to the concrete classes that serve them. install()
 * registers a handler factory, an admin function and a directory client; a later call through one
 * of those seams lands here, and either allocates the matching handler around the connection or
 * forwards to the yp1 or yp2 functions. The two classes hold no state of their own.
 */
#include "server/programAssembly.h"

#include "admin/protocol_admincgi.h"
#include "core/protocolHandlers.h"
#include "core/streamDirectory.h"
#include "directory/yp1.h"
#include "directory/yp2.h"
#include "listeners/frontDoorRoutes.h"
#include "listeners/protocol_HTTPStyle.h"
#include "listeners/protocol_RTMPClient.h"
#include "sources/protocol_corvaneSource.h"
#include "sources/protocol_quav2Source.h"

namespace {

// Each method moves the connection into a new heap object and keeps no pointer to it, so the
// result belongs to the caller, whose own connection is moved from afterwards.
class serverHandlers : public protocolHandlers {
public:
    runnable *newRTMPClient(connection &&conn, uint8_t firstByte) override
    {
        return new protocol_RTMPClient(std::move(conn), firstByte);
    }
    runnable *newQuav2Source(connection &&conn, const uint8_t *message, size_t length, bool legacy) override
    {
        return new protocol_quav2Source(std::move(conn), message, length, legacy);
    }
    runnable *newHTTPStyle(connection &&conn, const std::string &line, int protocolMask, bool isPost) override
    {
        return new protocol_HTTPStyle(std::move(conn), line, protocolMask, isPost);
    }
    // The line is the password itself: the handler strips it and checks it in its first state, so
    // it has to arrive here unaltered.
    runnable *newCorvaneSource(connection &&conn, const std::string &line) override
    {
        return new protocol_corvaneSource(std::move(conn), line);
    }
};

// A plain function rather than a method, because the front door is given a function and not an
// object.
runnable *newAdminHandler(connection &&conn, const httpRequestInfo &request)
{
    return new protocol_admincgi(std::move(conn), request);
}

// Pure forwarding, with arguments in the order they came. Many neighbours share a type (listeners,
// averageTime, longListeners, newListeners are all int), so a swapped pair would still compile and
// report wrong figures.
class ypDirectory : public streamDirectory {
public:
    yp2AddResult yp2Add(uint32_t key, const uniString::utf8 &authHash, size_t streamId, int avgBitrate,
                        const urlInfo &streamUrl, int maxListeners, const uniString::utf8 &contentType,
                        const uniString::utf8 &relaySourceUrl, const uniString::utf8 &encoder) override
    {
        return yp2::add(key, authHash, streamId, avgBitrate, streamUrl, maxListeners, contentType, relaySourceUrl,
                        encoder);
    }
    yp2UpdateResult yp2Update(uint32_t key, const uniString::utf8 &authHash, int listeners, int averageTime,
                              int longListeners, int newListeners, const uniString::utf8 &metadata,
                              const uniString::utf8 &encoder) override
    {
        return yp2::update(key, authHash, listeners, averageTime, longListeners, newListeners, metadata, encoder);
    }
    void yp2Remove(uint32_t key, const uniString::utf8 &authHash) override { yp2::remove(key, authHash); }
    int32_t yp2GetStreamInfo(uint32_t key, yp2StreamInfo &info) override { return yp2::getStreamInfo(key, info); }

    bool yp1IsListed(const streamData *stream, size_t streamId) override { return yp1::isListed(stream, streamId); }
    void yp1Add(streamData *stream, size_t streamId, int bitrate, int port, int maxListeners,
                const uniString::utf8 &name, const uniString::utf8 &genre, const uniString::utf8 &contentType,
                const uniString::utf8 &url, const uniString::utf8 &irc, const uniString::utf8 &kwep,
                const uniString::utf8 &plix, const uniString::utf8 &relayHost, int relayPort) override
    {
        yp1::add(stream, streamId, bitrate, port, maxListeners, name, genre, contentType, url, irc, kwep, plix,
                 relayHost, relayPort);
    }
    yp1StreamRecord yp1Touch(streamData *stream, size_t streamId, int port, int listeners, int averageTime,
                             int longListeners, int newListeners, const uniString::utf8 &title) override
    {
        return yp1::touch(stream, streamId, port, listeners, averageTime, longListeners, newListeners, title);
    }
    void yp1Remove(streamData *stream, size_t streamId, int port) override { yp1::remove(stream, streamId, port); }
};

} // namespace

namespace programAssembly {

void install()
{
    // Static because install() hands out the bare address: an automatic object would leave the
    // seam pointing at a dead stack frame once this function returns.
    static serverHandlers handlers;
    protocolHandlers::install(&handlers);
    frontDoorRoutes::installAdminHandler(newAdminHandler);
    static ypDirectory directory;
    streamDirectory::install(&directory);
}

} // namespace programAssembly

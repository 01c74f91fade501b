/*
 * Builds log texts by plain concatenation: the four prefix functions wrap addressPortString in a
 * bracketed SRC or DST tag, so it alone fixes the address form.
 */
#include "core/connectionIO.h"

#include "runtime/socketOps.h"
#include "runtime/stringUtil.h"

uniString::utf8 addressPortString(const uniString::utf8 &address, int port)
{
    return address + ":" + stringUtil::tos(port);
}

uniString::utf8 srcLogString(const uniString::utf8 &address, int port)
{
    return "[SRC " + addressPortString(address, port) + "]";
}

// Port 8000 and streamId 2 end the prefix as ":8000 sid=2]".
uniString::utf8 srcLogStringWithSid(const uniString::utf8 &address, int port, size_t streamId)
{
    return "[SRC " + addressPortString(address, port) + " sid=" + stringUtil::tos(streamId) + "]";
}

uniString::utf8 dstLogString(const uniString::utf8 &address, int port)
{
    return "[DST " + addressPortString(address, port) + "]";
}

uniString::utf8 dstLogStringWithSid(const uniString::utf8 &address, int port, size_t streamId)
{
    return "[DST " + addressPortString(address, port) + " sid=" + stringUtil::tos(streamId) + "]";
}

// The caller passes the number, since errno may change before the text is built.
std::string socketErrorString(int errorNumber)
{
    return "err=" + socketOps::errMsg(errorNumber) + "(" + stringUtil::tos(errorNumber) + ")";
}

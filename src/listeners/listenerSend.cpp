/*
 * Makes one attempt to send and tells the caller how it went: bytes taken, not ready, or an
 * exception carrying the log prefix. A partial send is not remembered here, so the caller must
 * advance its own offset by the count and keep the time of last activity.
 */
#include "listeners/listenerSend.h"

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/types.h>

#include "core/connectionIO.h"
#include "runtime/stringUtil.h"

namespace listenerSend {

bool sendPiece(socketOps::tSOCKET s, const uint8_t *data, size_t length, size_t &sent,
               const uniString::utf8 &prefix)
{
    sent = 0;
    // Returns before the call because a result of 0 from send is taken below as a closed peer.
    if (length == 0) return true;
    // MSG_NOSIGNAL: a player that went away is a send error, not a signal.
    const ssize_t n = ::send(s, data, length, MSG_NOSIGNAL);
    if (n == 0) throw std::runtime_error(prefix.toStdString() + " Remote socket closed while sending data");
    if (n < 0) {
        const int e = socketOps::lastSocketError();
        // Nothing was taken in these cases, so the same bytes can be offered again.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return false;
        throw std::runtime_error(prefix.toStdString() + " Socket error while waiting to send data. " +
                                 socketErrorString(e));
    }
    sent = static_cast<size_t>(n);
    return true;
}

void checkSendTimeout(time_t lastActivity, int limitSeconds, const uniString::utf8 &prefix)
{
    const time_t now = ::time(nullptr);
    if (limitSeconds > 0 && now - lastActivity >= limitSeconds)
        throw std::runtime_error(prefix.toStdString() + " Timeout waiting to send data (" + stringUtil::tos(now) +
                                 " " + stringUtil::tos(lastActivity) + "[" + stringUtil::tos(now - lastActivity) +
                                 "] )");
}

} // namespace listenerSend

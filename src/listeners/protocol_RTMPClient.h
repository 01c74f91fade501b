#pragma once
// The RTMP listener: handshake, chunk stream and the test playback.
//
// Lives on one network thread. Takes over the connected, non-blocking socket
// and closes it in its destructor; its wake-up signal rides on the thread's
// wake channel.

#include <cstdint>
#include <string>

#include "core/runnable.h"
#include "runtime/mutex.h"
#include "runtime/pipeDrivenSignal.h"
#include "runtime/socketOps.h"
#include "runtime/uniString.h"

class protocol_RTMPClient : public runnable {
public:
    // firstByte: the version byte the detector read (0x03).
    protocol_RTMPClient(socketOps::tSOCKET s, const std::string &hostName, const std::string &address, int port,
                        uint8_t firstByte);
    ~protocol_RTMPClient() override;
    protocol_RTMPClient(const protocol_RTMPClient &) = delete;
    protocol_RTMPClient &operator=(const protocol_RTMPClient &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_RTMPClient"; }

private:
    socketOps::tSOCKET m_socket;
    std::string m_hostName;
    std::string m_address;
    int m_port;
    uint8_t m_firstByte;
    pipeDrivenSignal<Zorvek_namespace::mutex> m_wakeSignal;
    uniString::utf8 m_logPrefix;
};

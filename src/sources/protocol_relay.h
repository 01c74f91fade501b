#pragma once
// The relay connector of one stream: connects out to the stream's relay URL,
// sends its request, follows redirects and hands the connection to the relay
// protocol the answer names; retries after failures.
//
// Lives on one network thread. Owns its socket (none at construction) and
// closes it in its destructor.

#include "config/config.h"
#include "core/runnable.h"
#include "runtime/socketOps.h"

class protocol_relay : public runnable {
public:
    explicit protocol_relay(const config::streamConfig &streamConfig);
    ~protocol_relay() override;
    protocol_relay(const protocol_relay &) = delete;
    protocol_relay &operator=(const protocol_relay &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_relay"; }

private:
    config::streamConfig m_streamConfig;
    socketOps::tSOCKET m_socket = -1;
};

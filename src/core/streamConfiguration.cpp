#include "core/streamConfiguration.h"

#include "runtime/stringUtil.h"

uniString::utf8 streamConfiguration::toString() const
{
    using stringUtil::tos;
    uniString::utf8 out;
    out += "type=" + std::string(type == 1 ? "Quavera" : "Corvane 2") + "\n";
    out += "mimeType=" + mimeType + "\n";
    out += "maxPayloadSize=" + tos(maxPayloadSize) + "\n";
    out += "avgBitrate=" + tos(avgBitrate) + "\n";
    out += "maxBitrate=" + tos(maxBitrate) + "\n";
    out += "desiredBufferSize=" + tos(desiredBufferSize) + "\n";
    out += "minimumBufferSize=" + tos(minimumBufferSize) + "\n";
    out += "icyName=" + icyName + "\n";
    out += "icyGenre=" + icyGenre + "\n";
    out += "icyURL=" + icyURL + "\n";
    out += "icyPub=" + tos(icyPub);
    return out;
}

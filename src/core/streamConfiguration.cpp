/*
 * Renders the record as text for the log, appending field after field, numbers through tos and
 * free text through safeText::forLog.
 */
#include "core/streamConfiguration.h"

#include "runtime/safeText.h"
#include "runtime/stringUtil.h"

uniString::utf8 streamConfiguration::toString() const
{
    using stringUtil::tos;
    uniString::utf8 out;
    // Only type 1 gets the first label; 2 and any other value, such as 0, get the second.
    out += "type=" + std::string(type == 1 ? "Quavera" : "Corvane 2") + "\n";
    out += "mimeType=" + safeText::forLog(mimeType) + "\n";
    out += "maxPayloadSize=" + tos(maxPayloadSize) + "\n";
    out += "avgBitrate=" + tos(avgBitrate) + "\n";
    out += "maxBitrate=" + tos(maxBitrate) + "\n";
    out += "desiredBufferSize=" + tos(desiredBufferSize) + "\n";
    out += "minimumBufferSize=" + tos(minimumBufferSize) + "\n";
    out += "icyName=" + safeText::forLog(icyName) + "\n";
    out += "icyGenre=" + safeText::forLog(icyGenre) + "\n";
    out += "icyURL=" + safeText::forLog(icyURL) + "\n";
    out += "icyPub=" + tos(icyPub);
    return out;
}

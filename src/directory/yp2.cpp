#include "directory/yp2.h"

#include "config/config.h"
#include "core/serverGlobals.h"
#include "core/serverLog.h"
#include "runtime/stringUtil.h"

Zorvek_namespace::mutex yp2::s_classLock;
yp2 *yp2::s_instance = nullptr;

yp2::updateResult::updateResult() : m_interval(gOptions.ypReportInterval()) {}

yp2::streamInfo::streamInfo() : m_updateInterval(gOptions.ypReportInterval()) {}

yp2::yp2()
{
    stackLock sl(s_classLock);
    s_instance = this;
}

yp2::~yp2()
{
    stackLock sl(s_classLock);
    if (s_instance == this) s_instance = nullptr;
}

runnable::timeSliceResult yp2::timeSlice()
{
    // Requests are not sent yet; the client only ends with the server.
    timeSliceResult result;
    if (isStopRequested()) {
        result.m_done = true;
        return result;
    }
    return result;
}

size_t yp2::queueEntries()
{
    stackLock sl(s_classLock);
    return s_instance ? s_instance->m_queue.size() : 0;
}

yp2::addResult yp2::add(uint32_t, const uniString::utf8 &authHash, size_t streamId, int, const urlInfo &, int,
                        const uniString::utf8 &, const uniString::utf8 &, const uniString::utf8 &)
{
    if (authHash.empty())
        serverLog::error("[YP2] No authhash found for stream config #" + stringUtil::tos(streamId) +
                         ". Aborting registering stream with YP.");
    return addResult();
}

yp2::updateResult yp2::update(uint32_t, const uniString::utf8 &, int, int, int, int, const uniString::utf8 &,
                              const uniString::utf8 &)
{
    return updateResult();
}

void yp2::remove(uint32_t, const uniString::utf8 &) {}

int32_t yp2::getStreamInfo(uint32_t, streamInfo &) { return 0; }

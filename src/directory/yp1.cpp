#include "directory/yp1.h"

#include "config/config.h"
#include "core/serverGlobals.h"

Zorvek_namespace::mutex yp1::s_classLock;
yp1 *yp1::s_instance = nullptr;

yp1::streamRecord::streamRecord() : m_touchInterval(gOptions.ypReportInterval()) {}

yp1::yp1()
{
    stackLock sl(s_classLock);
    s_instance = this;
}

yp1::~yp1()
{
    stackLock sl(s_classLock);
    if (s_instance == this) s_instance = nullptr;
}

runnable::timeSliceResult yp1::timeSlice()
{
    // Requests are not sent yet; the client only ends with the server.
    timeSliceResult result;
    if (isStopRequested()) {
        result.m_done = true;
        return result;
    }
    return result;
}

size_t yp1::queueEntries()
{
    stackLock sl(s_classLock);
    return s_instance ? s_instance->m_queue.size() : 0;
}

bool yp1::isListed() { return false; }

void yp1::add(streamData *, size_t, int, int, int, const uniString::utf8 &, const uniString::utf8 &,
              const uniString::utf8 &, const uniString::utf8 &, const uniString::utf8 &, const uniString::utf8 &,
              const uniString::utf8 &, const uniString::utf8 &, int)
{
}

yp1::streamRecord yp1::touch(streamData *, size_t, int, int, int, int, int, const uniString::utf8 &)
{
    return streamRecord();
}

void yp1::remove(streamData *, size_t, int) {}

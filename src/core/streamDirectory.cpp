/*
 * Keeps the one process-wide pointer to the directory in use, and the base class's inert answers,
 * which callers of installed() get while that pointer is null.
 */
#include "core/streamDirectory.h"

#include <atomic>

#include "config/config.h"

namespace {

std::atomic<streamDirectory *> gInstalled{nullptr};

} // namespace

// Read from the options at each construction, so even an inert answer carries the configured
// interval rather than an uninitialised one.
yp2UpdateResult::yp2UpdateResult() : m_interval(gOptions.ypReportInterval()) {}

yp2StreamInfo::yp2StreamInfo() : m_updateInterval(gOptions.ypReportInterval()) {}

yp1StreamRecord::yp1StreamRecord() : m_touchInterval(gOptions.ypReportInterval()) {}

yp2AddResult streamDirectory::yp2Add(uint32_t, const uniString::utf8 &, size_t, int, const urlInfo &, int,
                                     const uniString::utf8 &, const uniString::utf8 &, const uniString::utf8 &)
{
    return yp2AddResult();
}

yp2UpdateResult streamDirectory::yp2Update(uint32_t, const uniString::utf8 &, int, int, int, int,
                                           const uniString::utf8 &, const uniString::utf8 &)
{
    return yp2UpdateResult();
}

void streamDirectory::yp2Remove(uint32_t, const uniString::utf8 &) {}

// Leaves the caller's record untouched; 0 tells it there is no entry to read.
int32_t streamDirectory::yp2GetStreamInfo(uint32_t, yp2StreamInfo &) { return 0; }

bool streamDirectory::yp1IsListed(const streamData *, size_t) { return false; }

void streamDirectory::yp1Add(streamData *, size_t, int, int, int, const uniString::utf8 &, const uniString::utf8 &,
                             const uniString::utf8 &, const uniString::utf8 &, const uniString::utf8 &,
                             const uniString::utf8 &, const uniString::utf8 &, const uniString::utf8 &, int)
{
}

yp1StreamRecord streamDirectory::yp1Touch(streamData *, size_t, int, int, int, int, int, const uniString::utf8 &)
{
    return yp1StreamRecord();
}

void streamDirectory::yp1Remove(streamData *, size_t, int) {}

streamDirectory &streamDirectory::installed()
{
    static streamDirectory none;
    // Loaded once into a local, so the null test and the dereference see the same pointer even if
    // install() runs in between.
    streamDirectory *directory = gInstalled.load();
    return directory ? *directory : none;
}

// Takes no ownership, and null brings the base back; references handed out earlier still name the
// previous directory.
void streamDirectory::install(streamDirectory *directory) { gInstalled.store(directory); }

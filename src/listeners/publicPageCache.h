#pragma once
// The answers of the public pages that come from files named in the
// configuration (robots text, icon, style sheet), with the built-in texts
// they fall back on. A file is read once and kept until the process ends;
// a file that yields nothing is tried again on the next request (except the
// style sheet, which settles on the built-in text).
//
// One process-wide cache (process()) is shared by every network thread; its
// texts are read and filled under m_lock only. Other instances exist only in
// tests. No other lock is taken while m_lock is held.

#include <string>

#include "config/config.h"
#include "runtime/mutex.h"
#include "runtime/uniString.h"

class publicPageCache {
public:
    publicPageCache() = default;
    publicPageCache(const publicPageCache &) = delete;
    publicPageCache &operator=(const publicPageCache &) = delete;

    // The whole answers, header and body.
    uniString::utf8 robots(const config &options);
    uniString::utf8 icon(const config &options);
    uniString::utf8 styleSheet(const config &options);

    static publicPageCache &process();

    // The built-in texts.
    static const char kRobotsHeader[];
    static const char kRobotsBody[];
    static const char kStyleSheetV1[];
    static const char kStyleSheetV2[];
    // A Windows icon file: one 16x16 image of 8 bits per pixel.
    static const std::string &builtInIcon();

    // The bytes of a file, empty when it is missing, empty or unreadable;
    // with upToZeroByte only those before its first zero byte.
    static std::string readPageFile(const uniString::utf8 &path, bool upToZeroByte);

private:
    Zorvek_namespace::mutex m_lock;
    uniString::utf8 m_robotsHeader GUARDED_BY(m_lock);
    uniString::utf8 m_robotsBody GUARDED_BY(m_lock);
    uniString::utf8 m_iconHeader GUARDED_BY(m_lock);
    uniString::utf8 m_iconBody GUARDED_BY(m_lock);
    uniString::utf8 m_styleSheetBody GUARDED_BY(m_lock);
};

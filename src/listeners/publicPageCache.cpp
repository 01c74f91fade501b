/*
 * Builds complete HTTP answers for the robots text, the icon and the style sheet, from a
 * configured file or from content built into the program. For robots and icon, fillFromFile loads
 * the file on the first request that finds the cached body empty, and later requests join the
 * stored header and body without touching the disk. The style sheet stores only its body and gets
 * a new header for each answer. An empty cached body is the mark for not loaded yet, so header and
 * body are filled together under m_lock.
 */
#include "listeners/publicPageCache.h"

#include <cstdio>

#include "runtime/stringUtil.h"
#include "runtime/uniFile.h"

// The Content-Length is fixed text and has to follow any edit of kRobotsBody: 12 characters, a
// two-byte line break and 10 characters make 24.
const char publicPageCache::kRobotsHeader[] =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24\r\n\r\n";
const char publicPageCache::kRobotsBody[] = "User-agent:*\r\nDisallow:/";

const char publicPageCache::kStyleSheetV1[] =
    "a:visited,a:link{color:blue;text-decoration:none;}a:hover{text-decoration:underline;}"
    ".default,.sd,.st{color:white;}.logo{color:red;font-weight:900;font-size:25pt;letter-spacing:-2.5px;}"
    "textarea,input,select,body,pre{color:#eeeeee;background:black;font-family:arial,helvetica;font-size:9pt;}"
    "table{font-size:9pt;}textarea,input,select,.ent{border:1px solid #CCCCCC;}.ent{border-collapse:collapse;}"
    ".inp{background:#000080;}.tll{background:black;}.tsp{background:#000025;}.thr{background:#DDDDDD;height:20;}"
    ".ltv{color:blue;}.tnl{color:black;font-weight:bold;text-decoration:none;}";

const char publicPageCache::kStyleSheetV2[] =
    "a:visited,a:link{color:#2762AE;text-decoration:none;}a:hover{text-decoration:underline;}"
    ".default{color:#636363;}.sd{color:#636363;}.st{color:#DEAC2F;}"
    ".logo{color:#DEAC2F;font-weight:900;font-size:25pt;letter-spacing:-2.5px;}"
    "textarea,input,select,body,pre,table{color:#636363;font-family:arial,helvetica;font-size:9pt;}"
    "textarea,input,select,{background-color:#F0F0F0;border:1px solid #CCCCCC;}.tsp{background:#4C4C4C;}"
    ".thr{background:#F0F0F0;height:20;}.ent{border-collapse:collapse;border:1px solid #CCCCCC;}"
    ".inp{background:#636363;}.tll{background:#F0F0F0;}.ltv{color:#2762AE;}"
    ".tnl{color:#636363;font-weight:bold;text-decoration:none;}.submit{color:white;background:#2350A5;}";

namespace {

uniString::utf8 fileHeader(const uniString::utf8 &contentType, size_t length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nConnection:close\r\nContent-Length:" +
           stringUtil::tos(length) + "\r\n\r\n";
}

// Fills header and body from the file unless the body is already there.
// The length is that of the bytes actually read, so a file that changed
// between stat and read still gets a matching Content-Length.
void fillFromFile(const uniString::utf8 &path, const uniString::utf8 &contentType, uniString::utf8 &header,
                  uniString::utf8 &body)
{
    if (!body.empty()) return;
    // Read whole, because an icon is binary and its zero bytes belong to the image.
    const std::string bytes = publicPageCache::readPageFile(path, false);
    if (bytes.empty()) return;
    body = bytes;
    header = fileHeader(contentType, bytes.size());
}

} // namespace

std::string publicPageCache::readPageFile(const uniString::utf8 &path, bool upToZeroByte)
{
    std::string bytes;
    if (path.empty() || uniFile::fileSize(path) == 0) return bytes;
    FILE *f = uniFile::fopen(path, "rb");
    if (!f) return bytes;
    char buffer[8192];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.append(buffer, got);
    std::fclose(f);
    if (upToZeroByte) {
        // A file holding abc, a zero byte and def yields abc; one that starts with a zero byte
        // yields an empty text, which callers treat like a missing file.
        const size_t zero = bytes.find('\0');
        if (zero != std::string::npos) bytes.erase(zero);
    }
    return bytes;
}

publicPageCache &publicPageCache::process()
{
    // Built on first use; the language makes this initialisation happen once even when several
    // threads arrive together.
    static publicPageCache cache;
    return cache;
}

uniString::utf8 publicPageCache::robots(const config &options)
{
    const uniString::utf8 file = options.robotsTxtFile();
    if (!file.empty()) {
        // Held through the first disk read, so concurrent first requests wait instead of loading
        // twice. The returned text is joined before the lock is released.
        stackLock sl(m_lock);
        fillFromFile(file, "text/plain", m_robotsHeader, m_robotsBody);
        if (!m_robotsBody.empty()) return m_robotsHeader + m_robotsBody;
    }
    return uniString::utf8(kRobotsHeader) + kRobotsBody;
}

uniString::utf8 publicPageCache::icon(const config &options)
{
    // The type is stored inside m_iconHeader when the file is loaded, so a later change of the
    // setting shows only while the built-in icon is being served.
    const uniString::utf8 type = options.faviconFileMimeType();
    const uniString::utf8 file = options.faviconFile();
    if (!file.empty()) {
        stackLock sl(m_lock);
        fillFromFile(file, type, m_iconHeader, m_iconBody);
        if (!m_iconBody.empty()) return m_iconHeader + m_iconBody;
    }
    return fileHeader(type, builtInIcon().size()) + builtInIcon();
}

uniString::utf8 publicPageCache::styleSheet(const config &options)
{
    const uniString::utf8 choice = options.adminCSSFile();
    uniString::utf8 body;
    if (choice == "v2") {
        body = kStyleSheetV2;
    } else if (choice == "v1") {
        body = kStyleSheetV1;
    } else {
        stackLock sl(m_lock);
        if (m_styleSheetBody.empty()) {
            // A missing or empty file settles on the built-in text for good;
            // one that exists but cannot be read is tried again next time.
            if (uniFile::fileSize(choice) == 0)
                m_styleSheetBody = kStyleSheetV2;
            else
                m_styleSheetBody = readPageFile(choice, true);
        }
        // Still empty here means the file gave nothing this time: this answer uses the built-in
        // text, but nothing is stored, so the next request reads again.
        body = m_styleSheetBody.empty() ? uniString::utf8(kStyleSheetV2) : m_styleSheetBody;
    }
    return "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nContent-Length:" + stringUtil::tos(body.size()) +
           "\r\n\r\n" + body;
}

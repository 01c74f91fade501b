// The file-backed public answers: robots text, icon and style sheet with
// their built-in fall-backs and their cache, and the cross-domain policy
// file, which is never cached.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/config.h"
#include "listeners/publicPageCache.h"
#include "listeners/publicPages.h"
#include "support/testSupport.h"

namespace {

// Compares answers as text, header and body together, for the built-in fall-backs, for configured
// files and for files that change between two calls. Settings and cache objects are local to a
// test and the files live in a temporary folder, so no server is needed. The answers differ in how
// long they last, which is why some tests ask one cache again after touching the file or the
// option. The policy page takes only the settings and has no cache object to go through.
std::string txt(const uniString::utf8 &t) { return t.toStdString(); }

// 12 bytes, a line end of 2 and 10 more make the announced 24; no line end follows the last line.
const std::string kBuiltInRobots =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24\r\n\r\n"
    "User-agent:*\r\nDisallow:/";

// Reads four bytes, lowest first: 68 05 00 00 in hex gives 104 + 5 * 256 = 1384. Going through
// unsigned char keeps bytes from 0x80 up from being sign-extended. All four must lie inside the
// string, as the index is not checked.
uint32_t le32(const std::string &b, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

} // namespace

TEST(publicPageCacheTest, builtInRobotsTextIsTwentyFourBytes)
{
    config options;
    publicPageCache cache;
    EXPECT_EQ(24u, std::string(publicPageCache::kRobotsBody).size());
    EXPECT_EQ(kBuiltInRobots, txt(cache.robots(options)));
}

TEST(publicPageCacheTest, robotsFileIsRetriedWhileMissingAndKeptOnceRead)
{
    testSupport::tempDir dir;
    const std::string path = dir.file("robots.txt");
    config options;
    options.setOption("robotstxtfile", path);
    publicPageCache cache;

    // The fall-back given for a missing file is not stored, so the next call on the same cache
    // finds the file written in between.
    EXPECT_EQ(kBuiltInRobots, txt(cache.robots(options)));
    testSupport::writeFile(path, "User-agent:*\nAllow:/\n");
    const std::string fromFile =
        "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:21\r\n\r\n"
        "User-agent:*\nAllow:/\n";
    EXPECT_EQ(fromFile, txt(cache.robots(options)));
    testSupport::writeFile(path, "changed");
    EXPECT_EQ(fromFile, txt(cache.robots(options)));

    // An empty file counts as missing.
    publicPageCache fresh;
    // A new cache is needed, because the first one would return its stored text whatever the file
    // now holds.
    testSupport::writeFile(path, "");
    EXPECT_EQ(kBuiltInRobots, txt(fresh.robots(options)));
}

TEST(publicPageCacheTest, builtInIconIsOneSixteenBySixteenEightBitImage)
{
    config options;
    publicPageCache cache;
    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type:image/x-icon\r\nConnection:close\r\nContent-Length:1406\r\n\r\n";
    const std::string answer = txt(cache.icon(options));
    ASSERT_EQ(header.size() + 1406, answer.size());
    EXPECT_EQ(header, answer.substr(0, header.size()));

    const std::string &ico = publicPageCache::builtInIcon();
    ASSERT_EQ(1406u, ico.size());
    EXPECT_EQ(std::string("\0\0\1\0\1\0", 6), ico.substr(0, 6));
    EXPECT_EQ(16, ico[6]);
    EXPECT_EQ(16, ico[7]);
    EXPECT_EQ(8, ico[12]); // bits per pixel
    // 40 bytes of header, 1024 of palette, 256 of pixels and 64 of mask. With the 22 bytes before
    // the image this makes the 1406 of the whole file.
    EXPECT_EQ(1384u, le32(ico, 14));
    EXPECT_EQ(22u, le32(ico, 18));
    EXPECT_EQ(40u, le32(ico, 22)); // bitmap info header at the image offset
    EXPECT_EQ(16u, le32(ico, 26));
    // An icon's bitmap height counts the colour rows and the mask rows, so 16 pixels are stored as
    // 32.
    EXPECT_EQ(32u, le32(ico, 30));
}

TEST(publicPageCacheTest, iconFileAndTypeComeFromTheSettings)
{
    testSupport::tempDir dir;
    config options;
    options.setOption("faviconfile", dir.file("missing.png"));
    options.setOption("faviconfilemimetype", "image/png");
    publicPageCache cache;
    const std::string builtIn = txt(cache.icon(options));
    // The type follows the setting even when the built-in image stands in for the missing file.
    EXPECT_EQ(0u, builtIn.find("HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nConnection:close\r\n"
                               "Content-Length:1406\r\n\r\n"));

    // The zero byte and what follows it are kept: an icon file is sent whole, all 8 bytes, unlike
    // a style sheet.
    testSupport::writeFile(dir.file("missing.png"), std::string("PNG\0data", 8));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nConnection:close\r\nContent-Length:8\r\n\r\n" +
                  std::string("PNG\0data", 8),
              txt(cache.icon(options)));
}

TEST(publicPageCacheTest, styleSheetByChoice)
{
    testSupport::tempDir dir;
    const std::string cssHeader = "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nContent-Length:";
    const std::string v1 = publicPageCache::kStyleSheetV1;
    const std::string v2 = publicPageCache::kStyleSheetV2;
    EXPECT_EQ(0u, v2.find("a:visited,a:link{color:#2762AE;"));
    EXPECT_NE(std::string::npos, v2.rfind(".submit{color:white;background:#2350A5;}"));
    EXPECT_EQ(0u, v1.find("a:visited,a:link{color:blue;"));

    config options;
    publicPageCache cache;
    EXPECT_EQ(cssHeader + std::to_string(v2.size()) + "\r\n\r\n" + v2, txt(cache.styleSheet(options)));
    // Here v1 picks a built-in text and is not a path. The same cache answers anew after each
    // change of the option.
    options.setOption("admincssfile", "v1");
    EXPECT_EQ(cssHeader + std::to_string(v1.size()) + "\r\n\r\n" + v1, txt(cache.styleSheet(options)));

    // A file is read up to its first zero byte.
    testSupport::writeFile(dir.file("my.css"), std::string("body{}\0junk", 11));
    options.setOption("admincssfile", dir.file("my.css"));
    EXPECT_EQ(cssHeader + "6\r\n\r\nbody{}", txt(cache.styleSheet(options)));
}

TEST(publicPageCacheTest, missingStyleSheetFileSettlesOnTheBuiltInText)
{
    testSupport::tempDir dir;
    config options;
    options.setOption("admincssfile", dir.file("later.css"));
    publicPageCache cache;
    const std::string v2 = publicPageCache::kStyleSheetV2;
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nContent-Length:" +
                                 std::to_string(v2.size()) + "\r\n\r\n" + v2;
    EXPECT_EQ(expected, txt(cache.styleSheet(options)));
    // Unlike with the robots text, the fall-back is kept, so a file that appears later goes unseen
    // by this cache.
    testSupport::writeFile(dir.file("later.css"), "body{}");
    EXPECT_EQ(expected, txt(cache.styleSheet(options)));
}

TEST(publicPageCacheTest, crossDomainFileIsReadForEveryRequest)
{
    testSupport::tempDir dir;
    config options;
    options.setOption("flashpolicyfile", dir.file("crossdomain.xml"));
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n\r\n", txt(publicPages::page_crossdomain(options)));
    testSupport::writeFile(dir.file("crossdomain.xml"), "<cross-domain-policy/>");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:22\r\n\r\n<cross-domain-policy/>",
              txt(publicPages::page_crossdomain(options)));
    testSupport::writeFile(dir.file("crossdomain.xml"), std::string("<a/>\0<b/>", 9));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:4\r\n\r\n<a/>",
              txt(publicPages::page_crossdomain(options)));
    // Cut at its first zero byte this file is empty, and an empty policy file is answered like a
    // missing one.
    testSupport::writeFile(dir.file("crossdomain.xml"), std::string("\0", 1));
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n\r\n", txt(publicPages::page_crossdomain(options)));
}

/*
 * Hands out frame ids as references to function-local statics, so repeated calls return the same
 * object and a caller such as namedSymbol can pass on its address without owning it.
 */
#include "metadata/id3v2FrameIds.h"

namespace ID3V2 {

const uniString::utf8 &frameTIT2()
{
    static const uniString::utf8 id("TIT2");
    return id;
}

const uniString::utf8 &frameTPE1()
{
    static const uniString::utf8 id("TPE1");
    return id;
}

const uniString::utf8 &frameTALB()
{
    static const uniString::utf8 id("TALB");
    return id;
}

const uniString::utf8 &frameTCON()
{
    static const uniString::utf8 id("TCON");
    return id;
}

const uniString::utf8 &frameTYER()
{
    static const uniString::utf8 id("TYER");
    return id;
}

const uniString::utf8 &frameCOMM()
{
    static const uniString::utf8 id("COMM");
    return id;
}

} // namespace ID3V2

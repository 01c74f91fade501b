/*
 * Allows up to m_perSecond lines for each value of now and counts the refused ones until the next
 * allowed line reports them.
 */
#include "runtime/linePace.h"

#include "runtime/stringUtil.h"

bool linePace::take(time_t now, uniString::utf8 &note)
{
    note.clear();
    if (now != m_second) {
        m_second = now;
        m_inSecond = 0;
    }
    if (m_inSecond >= m_perSecond) {
        ++m_leftOut;
        return false;
    }
    ++m_inSecond;
    if (m_leftOut > 0) note = " (" + stringUtil::tos(m_leftOut) + " more like it left out)";
    m_leftOut = 0;
    return true;
}

// The authhash requests of the admin interface: form POSTs whose replies are
// kept, not read, under the caller's request number until it polls them.

#include <stdexcept>
#include <string>

#include "config/config.h"
#include "core/serverLog.h"
#include "directory/yp2.h"
#include "runtime/stringUtil.h"

void yp2::runAuthHashAction(const uniString::utf8 &number, int type, const uniString::utf8 &path,
                            const textMap &parameters)
{
    stackLock sl(s_classLock);
    if (!s_instance || parameters.empty() || number.empty()) return;
    try {
        stackLock il(s_instance->m_instanceLock);
        s_instance->pvt_runAuthHashAction(number, type, path, parameters);
    } catch (const std::exception &ex) {
        serverLog::error(uniString::utf8("[YP2] ") + ex.what());
    }
}

void yp2::pvt_runAuthHashAction(const uniString::utf8 &number, int type, const uniString::utf8 &path,
                                const textMap &parameters)
{
    const int n = stringUtil::atoi(number);
    ypResult pending;
    pending.m_requestType = type;
    m_authHashResults[n] = pending;

    request r;
    r.m_method = POST;
    r.m_host = gOptions.ypAddr();
    r.m_port = gOptions.ypPort();
    r.m_path = path;
    // An empty body makes the parameters the form body.
    r.m_query = parameters;
    r.m_command = type;
    r.m_key = n;
    // The parameters carry the authhash, so they stay out of the log.
    if (gOptions.yp2Debug())
        serverLog::debug(uniString::utf8("pvt_runAuthHashAction") + "Request " +
                         keyText(static_cast<uint32_t>(n)) + " cmd=" + stringUtil::tosUtf8(type) + "\n");
    queueRequest(r);
}

bool yp2::getAuthHashActionResult(const uniString::utf8 &number, ypResult &result, bool erase)
{
    stackLock sl(s_classLock);
    if (!s_instance || number.empty()) return false;
    stackLock il(s_instance->m_instanceLock);
    const auto it = s_instance->m_authHashResults.find(stringUtil::atoi(number));
    if (it == s_instance->m_authHashResults.end()) return false;
    result = it->second;
    if (erase) s_instance->m_authHashResults.erase(it);
    return true;
}

void yp2::response_authhash(int number, const response &resp)
{
    const auto it = m_authHashResults.find(number);
    if (it == m_authHashResults.end()) return;
    // The admin pages read the body as text, which ends at a zero byte.
    std::string body(resp.m_body.begin(), resp.m_body.end());
    const size_t zero = body.find('\0');
    if (zero != std::string::npos) body.resize(zero);
    it->second.m_body = body;
    it->second.m_status = resp.m_resultCode;
}

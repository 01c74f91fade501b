/*
 * Maps exact request paths to handler records and keeps one default record, with a single lock
 * around both. The set...Handler() calls each build a record of their own kind and pass it to
 * set(), which takes the lock only to store it. A lookup hands back a copy, which stays usable
 * after the path is changed or removed.
 */
#include "http/httpServer_handlerMap.h"

const std::string httpServer_notFoundStatusLine = "HTTP/1.0 404 Resource Not Found\r\n";
const std::string httpServer_notFoundPage =
    "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Virezo)</BODY></HTML>";

// A missing path gives a NO_HANDLER record, not m_default; the caller has to ask getDefault() as a
// separate step. find() is used because operator[] would add an entry for each unknown path.
httpServer_handlerRecord httpServer_handlerMap::get(const std::string &path)
{
    stackLock guard(m_lock);
    const auto it = m_handlers.find(path);
    return it == m_handlers.end() ? httpServer_handlerRecord() : it->second;
}

void httpServer_handlerMap::set(const std::string &path, const httpServer_handlerRecord &record)
{
    stackLock guard(m_lock);
    // Registering a path again replaces its whole record, whatever kind it had.
    m_handlers[path] = record;
}

void httpServer_handlerMap::erase(const std::string &path)
{
    stackLock guard(m_lock);
    m_handlers.erase(path);
}

httpServer_handlerRecord httpServer_handlerMap::getDefault()
{
    stackLock guard(m_lock);
    return m_default;
}

void httpServer_handlerMap::setDefault(const httpServer_handlerRecord &record)
{
    stackLock guard(m_lock);
    m_default = record;
}

void httpServer_handlerMap::setAsyncHandler(const std::string &path, uint64_t userWord)
{
    set(path, httpServer_handlerRecord(userWord));
}

void httpServer_handlerMap::setCallbackHandler(const std::string &path,
                                               httpServer_handlerRecord::doneCallback_t done,
                                               uint64_t userWord)
{
    set(path, httpServer_handlerRecord(std::move(done), userWord));
}

void httpServer_handlerMap::setFileHandler(const std::string &path, const std::string &contentType,
                                           const uniString::utf8 &fileName)
{
    set(path, httpServer_handlerRecord(httpServer_handlerRecord::FILE_REPLY, contentType,
                                       fileName.toStdString()));
}

void httpServer_handlerMap::setContentHandler(const std::string &path, const std::string &contentType,
                                              const std::string &content)
{
    set(path, httpServer_handlerRecord(httpServer_handlerRecord::CONTENT, contentType, content));
}

// The callback's two-argument type selects the record constructor for SOCKET; the one-argument
// type in setCallbackHandler() selects CALLBACK.
void httpServer_handlerMap::setSocketHandler(const std::string &path,
                                             httpServer_handlerRecord::socketCallback_t callback,
                                             uint64_t userWord)
{
    set(path, httpServer_handlerRecord(std::move(callback), userWord));
}

void httpServer_handlerMap::removeHandler(const std::string &path)
{
    erase(path);
}

#pragma once
// The weblets of one listening socket: a record per exact request path plus
// a default for every other path. Any thread may call every operation while
// the server runs: each takes m_lock for its whole run and copies records in
// or out. The runner thread takes the same lock for each lookup.

#include <cstdint>
#include <map>
#include <string>

#include "http/httpServer_handlerRecord.h"
#include "runtime/mutex.h"
#include "runtime/uniString.h"

// Built once at program start, alive until exit.
extern const std::string httpServer_notFoundStatusLine;
extern const std::string httpServer_notFoundPage;

class httpServer_handlerMap {
public:
    httpServer_handlerMap() = default;
    httpServer_handlerMap(const httpServer_handlerMap &) = delete;
    httpServer_handlerMap &operator=(const httpServer_handlerMap &) = delete;

    // The record registered for exactly this path, or a kind-0 record.
    httpServer_handlerRecord get(const std::string &path);
    void set(const std::string &path, const httpServer_handlerRecord &record);
    void erase(const std::string &path);
    httpServer_handlerRecord getDefault();
    void setDefault(const httpServer_handlerRecord &record);

    void setAsyncHandler(const std::string &path, uint64_t userWord);
    void setCallbackHandler(const std::string &path, httpServer_handlerRecord::doneCallback_t done,
                            uint64_t userWord);
    void setFileHandler(const std::string &path, const std::string &contentType,
                        const uniString::utf8 &fileName);
    void setContentHandler(const std::string &path, const std::string &contentType,
                           const std::string &content);
    void setSocketHandler(const std::string &path, httpServer_handlerRecord::socketCallback_t callback,
                          uint64_t userWord);
    void removeHandler(const std::string &path);

private:
    Zorvek_namespace::mutex m_lock;
    std::map<std::string, httpServer_handlerRecord> m_handlers GUARDED_BY(m_lock);
    httpServer_handlerRecord m_default GUARDED_BY(m_lock);
};

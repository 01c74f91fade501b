#pragma once
// One stream's intro or backup audio, kept twice: raw for ICY listeners and
// cut into Quavera data messages for Quavera listeners, so neither converts.
//
// Filled on the thread that creates the stream (under the registry lock) and
// replaced on a Quavera source's thread; listener and admin threads take
// copies. m_lock guards both byte vectors and nothing else is locked while it
// is held. The stream owns its two holders for its whole life.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/uniString.h"

class specialFileData {
public:
    explicit specialFileData(const std::string &name); // "intro" or "backup"
    ~specialFileData();
    specialFileData(const specialFileData &) = delete;
    specialFileData &operator=(const specialFileData &) = delete;

    // Empties the holder, then fills it from the file; the first "%d" of the
    // name becomes the bit rate. Failures are logged and leave it empty.
    void loadFromFile(const uniString::utf8 &fileName, int bitrate, size_t maxPayload, int dataType);
    void replaceData(const std::vector<uint8_t> &data, size_t maxPayload, int dataType);
    bool hasData();
    void getIcyData(std::vector<uint8_t> &out);
    void getQuavData(std::vector<uint8_t> &out);

private:
    // Caller holds m_lock.
    void fillLocked(const std::vector<uint8_t> &data, size_t maxPayload, int dataType);

    const std::string m_name;
    Zorvek_namespace::mutex m_lock;
    std::vector<uint8_t> m_icyData;  // guarded by m_lock
    std::vector<uint8_t> m_quavData; // guarded by m_lock; frames of m_icyData
};

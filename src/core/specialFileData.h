#pragma once
// One stream's intro or backup audio, kept twice: raw for ICY listeners and
// cut into Quavera data messages for Quavera listeners, so neither converts.
//
// Filled on the thread that creates the stream (under the registry lock) and
// replaced on a Quavera source's thread; listener threads share the bytes as
// read-only snapshots, so all listeners of a stream hold one copy between
// them. A replacement makes new snapshots; listeners still playing the old
// one keep it until they let it go. m_lock guards both pointers and nothing
// else is locked while it is held. The stream owns its two holders for its
// whole life.

#include <cstddef>
#include <cstdint>
#include <memory>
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
    typedef std::shared_ptr<const std::vector<uint8_t>> snapshot_t;

    bool hasData();
    // The current bytes, shared and never changed; null when empty.
    snapshot_t icySnapshot();
    snapshot_t quavSnapshot();
    // Copies of the current bytes.
    void getIcyData(std::vector<uint8_t> &out);
    void getQuavData(std::vector<uint8_t> &out);

private:
    void fillLocked(const std::vector<uint8_t> &data, size_t maxPayload, int dataType) REQUIRES(m_lock);

    const std::string m_name;
    Zorvek_namespace::mutex m_lock;
    snapshot_t m_icyData GUARDED_BY(m_lock);  // null when empty
    snapshot_t m_quavData GUARDED_BY(m_lock); // frames of m_icyData
};

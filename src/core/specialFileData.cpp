/*
 * Keeps one piece of audio in two forms that are built together, from a file or from bytes handed
 * in. Both ways end in fillLocked, which makes new buffers and swaps the pointers under m_lock.
 * Readers take a pointer under the same lock and use the bytes after letting it go, so a later
 * replacement cannot change what they are reading.
 */
#include "core/specialFileData.h"

#include <cstdint>
#include <cstdio>

#include "config/config.h"
#include "core/quavMessage.h"
#include "runtime/logger.h"
#include "runtime/uniFile.h"

namespace {

void logHolderLine(const Zorvek_logger::message &m) {
    if (Zorvek_logger::g_logger) Zorvek_logger::g_logger->log(m);
}

} // namespace

specialFileData::specialFileData(const std::string &name) : m_name(name) {}

specialFileData::~specialFileData() {
    stackLock sl(m_lock);
    m_icyData.reset();
    m_quavData.reset();
}

// Builds both forms from the same bytes. formDataMessages appends to frames and returns how many
// bytes it has not framed yet: if 600 of 1000 are left, p moves on by 400 and the next call gets
// 600. New vectors are made rather than the old ones edited, because listeners may still share
// those.
void specialFileData::fillLocked(const std::vector<uint8_t> &data, size_t maxPayload, int dataType) {
    auto frames = std::make_shared<std::vector<uint8_t>>();
    const uint8_t *p = data.data();
    size_t remaining = data.size();
    while (remaining > 0) {
        size_t left = formDataMessages(p, remaining, maxPayload, static_cast<uint16_t>(dataType), *frames);
        if (left == remaining) break; // a payload limit of 0 frames nothing
        p += remaining - left;
        remaining = left;
    }
    m_icyData = data.empty() ? snapshot_t() : std::make_shared<const std::vector<uint8_t>>(data);
    m_quavData = frames->empty() ? snapshot_t() : snapshot_t(std::move(frames));
}

void specialFileData::replaceData(const std::vector<uint8_t> &data, size_t maxPayload, int dataType) {
    stackLock sl(m_lock);
    fillLocked(data, maxPayload, dataType);
}

bool specialFileData::hasData() {
    stackLock sl(m_lock);
    // Either form is enough: with a payload limit of 0 the raw bytes exist while the framed
    // pointer stays null.
    return m_icyData || m_quavData;
}

specialFileData::snapshot_t specialFileData::icySnapshot() {
    stackLock sl(m_lock);
    return m_icyData;
}

specialFileData::snapshot_t specialFileData::quavSnapshot() {
    stackLock sl(m_lock);
    return m_quavData;
}

void specialFileData::getIcyData(std::vector<uint8_t> &out) {
    // The lock covers only the pointer copy; held keeps the bytes alive while they are copied
    // outside it.
    const snapshot_t held = icySnapshot();
    if (held) out = *held;
    else out.clear();
}

void specialFileData::getQuavData(std::vector<uint8_t> &out) {
    const snapshot_t held = quavSnapshot();
    if (held) out = *held;
    else out.clear();
}

void specialFileData::loadFromFile(const uniString::utf8 &fileName, int bitrate, size_t maxPayload, int dataType) {
    // Held through the file reading too, so snapshot calls wait until the load has ended. Clearing
    // both pointers first means that every early return leaves the holder empty.
    stackLock sl(m_lock);
    m_icyData.reset();
    m_quavData.reset();

    const size_t limit = gOptions.maxSpecialFileSize();

    uniString::utf8 name = fileName;
    const size_t at = name.find(uniString::utf8("%d"));
    // With bit rate 128, "intro%d.mp3" becomes "intro128.mp3"; a name without the mark is used as
    // it is.
    if (at != uniString::utf8::npos) name.replace(at, 2, uniString::utf8(std::to_string(bitrate)));
    // No file name counts as nothing to load, so it is not logged as an error.
    if (name.empty()) return;

    const std::string prefix = std::to_string(reinterpret_cast<intptr_t>(this)) + " loadFromFile";
    const std::string shown = name.toStdString();

    FILE *f = uniFile::fopen(name, "rb");
    if (!f) {
        logHolderLine(Zorvek_logger::errorMessage(prefix + " Could not open " + m_name + " file " + shown));
        return;
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        logHolderLine(Zorvek_logger::errorMessage(prefix + " Could not seek to end of " + m_name + " file " + shown));
        fclose(f);
        return;
    }
    const long end = ftell(f);
    // ftell fails (-1) on what cannot be positioned; treat it as a bad size
    // rather than as a huge unsigned one.
    const long long size = end < 0 ? -1 : static_cast<long long>(end);
    // An empty file is refused like an oversized one; a file of exactly the limit is accepted.
    if (size <= 0 || static_cast<unsigned long long>(size) > limit) {
        logHolderLine(Zorvek_logger::errorMessage(prefix + " " + m_name + " " + shown + " has bad size (" +
                                            std::to_string(size) + ")."));
        fclose(f);
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    // The position is at the end after measuring, so it goes back first. A short read drops
    // everything rather than keeping part of the audio.
    if (fseek(f, 0, SEEK_SET) != 0 || fread(data.data(), 1, data.size(), f) != data.size()) {
        logHolderLine(Zorvek_logger::errorMessage(prefix + " Error reading " + m_name + " file " + shown));
        fclose(f);
        return;
    }
    logHolderLine(Zorvek_logger::infoMessage(prefix + " " + m_name + " file " + shown + " loaded. " +
                                       std::to_string(size) + " bytes."));
    // Called directly, since replaceData would take m_lock again.
    fillLocked(data, maxPayload, dataType);
    fclose(f);
}

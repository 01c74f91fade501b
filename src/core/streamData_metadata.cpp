#include "core/streamData.h"

// Stand-ins until the metadata tables land: no title, no metadata.

void streamData::updateSongTitle(const uniString::utf8 &) {}

void streamData::addQuavMetadata(uint16_t, const std::vector<uint8_t> &) {}

void streamData::clearCachedMetadata() {}

void streamData::_trimSongHistory() {}

streamData::icyMetadata_t streamData::getIcyMetadata(uint64_t) { return icyMetadata_t(); }

std::vector<uint8_t> streamData::getQuav3901Metadata(uint64_t) { return {}; }

std::vector<uint8_t> streamData::getQuav3902Metadata(uint64_t) { return {}; }

std::vector<uint8_t> streamData::getQuavMetadataTable4(uint64_t) { return {}; }

std::vector<uint8_t> streamData::getQuavMetadataTable5(uint64_t) { return {}; }

std::vector<uint8_t> streamData::getStreamAlbumArt() { return {}; }

std::vector<uint8_t> streamData::getPlayingAlbumArt() { return {}; }

int streamData::getStreamAlbumArtMimeType() { return 0; }

int streamData::getPlayingAlbumArtMimeType() { return 0; }

std::vector<uint8_t> streamData::_takePending3901() { return {}; }

std::vector<uint8_t> streamData::_takePending3902() { return {}; }

/*
 * Converts between sample rates and their table indexes, and packs or unpacks the two config bytes
 * with them. The index straddles the bytes: its upper three bits end the first and its lowest bit
 * starts the second. Parsing and building both go through kSampleRates, whose order is therefore
 * part of the format.
 */
#include "stsd/AacAudioConfig.h"

#include <spdlog/spdlog.h>

namespace {
constexpr uint32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kRateCount = sizeof(kSampleRates) / sizeof(kSampleRates[0]);
constexpr uint32_t kDefaultRateIndex = 4;
}  // namespace

uint32_t AacRecordSampleRate(uint16_t field)
{
    for (uint32_t rate : kSampleRates) {
        // Only 96000 and 88200 exceed 16 bits; 88200 - 65536 = 22664 is what a field keeps of the
        // latter.
        if (rate > 0xFFFF && (rate & 0xFFFF) == field)
            return rate;
    }
    return field;
}

uint32_t AacGetSampleRateIndex(uint32_t sampleRate)
{
    // 88200 and 96000 Hz do not fit the 16-bit rate of an audio track record,
    // which then carries their low 16 bits (22664 and 30464, no rate of the
    // table).
    const uint32_t rate =
        sampleRate <= 0xFFFF ? AacRecordSampleRate(uint16_t(sampleRate)) : sampleRate;
    for (uint32_t i = kRateCount; i-- > 0;) {
        if (kSampleRates[i] == rate)
            return i;
    }
    return kDefaultRateIndex;
}

uint32_t AacGetSampleRate(uint32_t index)
{
    // Four bits can hold 13 to 15, which lie past the table.
    return index < kRateCount ? kSampleRates[index] : 0;
}

void AacParseAudioSpecificConfig(const uint8_t config[2], uint32_t& objectType,
                                 uint32_t& sampleRate, uint32_t& channels)
{
    objectType = config[0] >> 3;
    sampleRate = AacGetSampleRate(uint32_t(((config[0] & 7) << 1) | (config[1] >> 7)));
    channels = (config[1] >> 3) & 15;
}

bool AacMakeAudioSpecificConfig(uint32_t objectType, uint32_t sampleRate, uint32_t channels,
                                uint8_t config[2])
{
    if (objectType < 1 || objectType > 31 || channels > 15) {
        SPDLOG_ERROR("invalid AAC config: object type {}, {} channels", objectType, channels);
        return false;
    }
    const uint32_t index = AacGetSampleRateIndex(sampleRate);
    // Type 2, 48000 Hz (index 3) and 2 channels give 0x11 0x90; the parser reads back 0x90 >> 7 =
    // 1 as the index's low bit.
    config[0] = uint8_t((objectType << 3) | (index >> 1));
    config[1] = uint8_t(((index & 1) << 7) | (channels << 3));
    return true;
}

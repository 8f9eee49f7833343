// AAC AudioSpecificConfig (ISO/IEC 14496-3), two-byte form: 5 bits object
// type, 4 bits sampling-frequency index, 4 bits channel configuration.
#pragma once

#include <cstdint>

// Index of the rate in the sampling-frequency table; 4 (44100 Hz) for a rate
// the table does not hold. The low 16 bits of 88200 or 96000 (as a 16-bit
// rate field holds them) give their index.
uint32_t AacGetSampleRateIndex(uint32_t sampleRate);

// The rate a 16-bit record field stands for: 88200 or 96000 for their low
// 16 bits, else the field itself.
uint32_t AacRecordSampleRate(uint16_t field);

// Rate of a table index; 0 for an index without a rate.
uint32_t AacGetSampleRate(uint32_t index);

// Reads the two bytes of a config.
void AacParseAudioSpecificConfig(const uint8_t config[2], uint32_t& objectType,
                                 uint32_t& sampleRate, uint32_t& channels);

// Builds the two bytes. False (with an error line, output untouched) for an
// object type outside 1..31 or more than 15 channels, which do not fit.
bool AacMakeAudioSpecificConfig(uint32_t objectType, uint32_t sampleRate, uint32_t channels,
                                uint8_t config[2]);

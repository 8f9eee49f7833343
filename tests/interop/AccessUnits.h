// Access units of an Annex B stream, split at access-unit delimiters; shared
// by the interop suite and the fuzz targets (no test framework here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace interop {

inline std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& s, bool hevc)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
            continue;
        const int type = hevc ? (s[i + 3] >> 1) & 0x3F : s[i + 3] & 0x1F;
        if (type == (hevc ? 35 : 9))
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
    }
    return units;
}

}  // namespace interop

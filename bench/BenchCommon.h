// What the benchmarks share: the timing of the recorded streams and the
// process's own figures from /proc/self/status.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using Clock = std::chrono::steady_clock;

// 30 fps video in a 90 kHz timescale, 48 kHz AAC of 1024 samples a frame.
constexpr uint32_t kVideoTimescale = 90000;
constexpr uint32_t kVideoTicks = 3000;
constexpr uint32_t kAudioTimescale = 48000;
constexpr uint32_t kAudioTicks = 1024;

// The value of a field such as "VmRSS" or "VmHWM" in kB; -1 when absent.
inline long ProcStatusKb(const char* field)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

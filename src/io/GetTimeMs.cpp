#include "io/GetTimeMs.h"

#include <time.h>

#include <chrono>

int64_t GetTimeMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t GetMonotonicMs()
{
    // The coarse clock (a few ms of resolution) costs a fifth of the precise
    // one, and the journal reads it for every packet.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

#pragma once

#include <cstdint>

// Wall-clock milliseconds since 1970-01-01 UTC; only differences are used.
int64_t GetTimeMs();

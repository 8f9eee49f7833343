#pragma once

#include <cstdint>

// Wall-clock milliseconds since 1970-01-01 UTC; only differences are used.
int64_t GetTimeMs();

// Milliseconds of a clock that never goes back (not the wall clock), for
// measuring how long something has waited.
int64_t GetMonotonicMs();

// The one-time logging set-up, and the pass that keeps it apart from threads
// that log.
//
// The set-up replaces spdlog's default logger, which every log line of the
// library reads without a lock. Until the set-up has run, every export that
// logs or works on a muxer holds a LoggingPass for its whole call: the set-up
// waits until no other thread holds one, and a thread that arrives meanwhile waits until it is done.
// Afterwards the default logger never changes and a pass costs one atomic
// load.
#pragma once

#include <atomic>

struct LoggingThread;

// Set once per process by the set-up.
extern std::atomic<bool> g_loggerReady;

class LoggingPass
{
public:
    LoggingPass();
    LoggingPass(const LoggingPass&) = delete;
    LoggingPass& operator=(const LoggingPass&) = delete;
    ~LoggingPass();

private:
    LoggingThread* m_thread = nullptr;  // null when taken after the set-up
};

// Unless it has run already: logs the banner on the current default logger,
// then makes a logger named "msvc_logger" (a mutex-protected standard-error
// sink, the stand-in for the debugger output) the default, and sets the
// UTF-8 locale. The calling thread may hold a LoggingPass.
void SetupLogging();

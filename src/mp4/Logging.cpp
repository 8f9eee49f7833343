#include "mp4/Logging.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Platform.h"

std::atomic<bool> g_loggerReady{false};

// A thread that has called in before the set-up ran. inside is true while
// the thread is in an export; depth counts the exports it is nested in
// (kv_mp4_open in mp4_create_file_ex in mp4_create_file).
struct LoggingThread
{
    LoggingThread();
    ~LoggingThread();

    std::atomic<bool> inside{false};
    int depth = 0;
};

namespace {

constexpr const char* kVersion = "1.0.1.15320";

// Never destroyed: threads may still leave exports while the process exits.
struct PassState
{
    std::mutex threadsMutex;
    std::vector<LoggingThread*> threads;
    // True while the set-up replaces the default logger.
    std::atomic<bool> switching{false};
    std::mutex switchMutex;
    std::condition_variable switched;
    std::mutex setupMutex;
};

PassState& State()
{
    static PassState* const state = new PassState();
    return *state;
}

LoggingThread& ThisThread()
{
    thread_local LoggingThread thread;
    return thread;
}

// The set-up's side: with switching set, every other thread that is in an
// export leaves it (and one that enters waits), so none reads the default
// logger while it is replaced.
void WaitForOtherThreads()
{
    PassState& state = State();
    const LoggingThread* self = &ThisThread();
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(state.threadsMutex);
            const bool busy = std::any_of(state.threads.begin(), state.threads.end(),
                                          [self](const LoggingThread* t) { return t != self && t->inside.load(); });
            if (!busy)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

LoggingThread::LoggingThread()
{
    PassState& state = State();
    std::lock_guard<std::mutex> hold(state.threadsMutex);
    state.threads.push_back(this);
}

LoggingThread::~LoggingThread()
{
    PassState& state = State();
    std::lock_guard<std::mutex> hold(state.threadsMutex);
    state.threads.erase(std::find(state.threads.begin(), state.threads.end(), this));
}

LoggingPass::LoggingPass()
{
    if (g_loggerReady.load(std::memory_order_acquire))
        return;
    m_thread = &ThisThread();
    if (m_thread->depth++ > 0)
        return;
    PassState& state = State();
    for (;;) {
        // Both sides store their own flag, then read the other's (sequentially
        // consistent): either the set-up sees this thread inside and waits for
        // it, or this thread sees the set-up running and steps back.
        m_thread->inside.store(true);
        if (!state.switching.load())
            return;
        m_thread->inside.store(false);
        std::unique_lock<std::mutex> hold(state.switchMutex);
        state.switched.wait(hold, [&state] { return !state.switching.load(); });
    }
}

LoggingPass::~LoggingPass()
{
    if (m_thread && --m_thread->depth == 0)
        m_thread->inside.store(false, std::memory_order_release);
}

void SetupLogging()
{
    if (g_loggerReady.load(std::memory_order_acquire))
        return;
    PassState& state = State();
    // A thread waiting for another's set-up reads no logger, and must not
    // count as inside: that set-up waits for every thread that is.
    LoggingThread& self = ThisThread();
    const bool wasInside = self.inside.exchange(false);
    std::lock_guard<std::mutex> once(state.setupMutex);
    // No set-up runs while this thread holds the mutex.
    self.inside.store(wasInside);
    if (g_loggerReady.load(std::memory_order_acquire))
        return;
    SPDLOG_INFO("korvanta mp4 library {}", kVersion);

    state.switching.store(true);
    WaitForOtherThreads();
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("msvc_logger", sink);
    spdlog::drop("msvc_logger");
    spdlog::set_default_logger(logger);
    platform::SetUtf8Locale();
    g_loggerReady.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> hold(state.switchMutex);
        state.switching.store(false);
    }
    state.switched.notify_all();
}

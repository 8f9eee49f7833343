#include "mp4/Logging.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/Platform.h"

bool g_loggerReady = false;

namespace {
constexpr const char* kVersion = "1.0.1.15320";
}

void SetupLogging()
{
    SPDLOG_INFO("korvanta mp4 library {}", kVersion);
    // The logger that was the default stays alive: a thread that logs
    // without the registry mutex (a null-handle message) may still hold it.
    static std::shared_ptr<spdlog::logger> s_previous;
    s_previous = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("msvc_logger", sink);
    spdlog::drop("msvc_logger");
    spdlog::set_default_logger(logger);
    platform::SetUtf8Locale();
    g_loggerReady = true;
}

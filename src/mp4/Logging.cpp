#include "mp4/Logging.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/Platform.h"

namespace {

constexpr const char* kVersion = "1.0.1.15320";

// "msvc_logger": its own sink once switched, the initial logger before.
class LibraryLogger final : public spdlog::logger
{
public:
    explicit LibraryLogger(std::shared_ptr<spdlog::logger> initial)
        : spdlog::logger("msvc_logger", std::make_shared<spdlog::sinks::stderr_sink_mt>()),
          m_initial(std::move(initial))
    {
    }

    void Switch() { m_switched.store(true, std::memory_order_release); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        if (m_switched.load(std::memory_order_acquire))
            spdlog::logger::sink_it_(msg);
        else
            m_initial->log(msg.time, msg.source, msg.level, msg.payload);
    }

    void flush_() override
    {
        if (m_switched.load(std::memory_order_acquire))
            spdlog::logger::flush_();
        else
            m_initial->flush();
    }

private:
    const std::shared_ptr<spdlog::logger> m_initial;
    std::atomic<bool> m_switched{false};
};

// Never destroyed: threads may still log while the process exits.
LibraryLogger& Logger()
{
    static const std::shared_ptr<LibraryLogger>* const logger = [] {
        auto* owned = new std::shared_ptr<LibraryLogger>(std::make_shared<LibraryLogger>(spdlog::default_logger()));
        spdlog::set_default_logger(*owned);
        return owned;
    }();
    return **logger;
}

// Made the default while the library is loaded, before any thread can call in.
[[maybe_unused]] const LibraryLogger& g_installed = Logger();

}  // namespace

void SetupLogging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        SPDLOG_INFO("korvanta mp4 library {}", kVersion);
        platform::SetUtf8Locale();
        Logger().Switch();
    });
}

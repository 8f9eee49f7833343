// The registry of live recordings by handle.
//
// A handle is a value from a counter, never handed out twice in a process,
// so a stale handle never names a recording created later (a freed muxer's
// address soon comes back from the allocator). The registry's mutexes guard
// only the registry: looking a handle up pins its recording, and the
// recording's work then runs under the muxer's own lock with the registry
// free, so calls on different handles never wait for each other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class CMp4Muxer;

// One registered muxer and the count of export calls running on it.
class Recording
{
public:
    explicit Recording(std::unique_ptr<CMp4Muxer> muxer);
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording();

    CMp4Muxer& Muxer() { return *m_muxer; }

    void Enter();
    void Leave();
    // Returns once no call is running; no new one can start once the
    // handle is unregistered.
    void WaitIdle();

private:
    std::unique_ptr<CMp4Muxer> m_muxer;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_calls = 0;
};

// A recording held for one export call: entered when the handle was found,
// left at scope end.
class RecordingPin
{
public:
    RecordingPin() = default;
    explicit RecordingPin(std::shared_ptr<Recording> recording);
    RecordingPin(RecordingPin&& other) noexcept = default;
    RecordingPin& operator=(RecordingPin&& other) noexcept;
    ~RecordingPin();

    // Null when the handle was not registered.
    Recording* Get() const { return m_recording.get(); }

private:
    std::shared_ptr<Recording> m_recording;
};

// The registry, split in shards by handle value so that calls on different
// recordings take different mutexes (each shard's mutex guards only its
// map). Values come from one counter.
class HandleSet
{
public:
    struct alignas(64) Shard
    {
        std::mutex mutex;
        std::unordered_map<uintptr_t, std::shared_ptr<Recording>> recordings;
    };

    Shard& ShardOf(uintptr_t handle) { return m_shards[handle % kShards]; }
    uintptr_t NewHandle() { return ++m_lastHandle; }

private:
    static constexpr size_t kShards = 64;
    Shard m_shards[kShards];
    std::atomic<uintptr_t> m_lastHandle{0};
};

extern HandleSet g_handleSet;

// Each takes the handle's shard mutex for its own duration only.
// The recording pinned when the handle is registered, an empty pin when not;
// the handle is compared as a value, never dereferenced.
RecordingPin ValidateHandle(HandleSet& set, const void* handle);
// Registers the recording under a new handle value and returns it.
void* RegisterHandle(HandleSet& set, std::shared_ptr<Recording> recording);
// Puts a recording back under the handle it had (its close failed).
void RegisterHandle(HandleSet& set, const void* handle, std::shared_ptr<Recording> recording);
// Takes the handle out; the recording it named, or null.
std::shared_ptr<Recording> UnregisterHandle(HandleSet& set, const void* handle);

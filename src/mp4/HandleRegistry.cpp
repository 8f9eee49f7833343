/*
 * Maps handle values to recordings and counts the calls running on each, so that a close can wait
 * for them. ValidateHandle finds and enters a recording in one step under the shard's mutex, and
 * the returned pin leaves it when destroyed. A closer has to unregister the handle before
 * WaitIdle, or new calls could still enter after the wait.
 */
#include "mp4/HandleRegistry.h"

#include <utility>

#include "Mp4Muxer/CMp4Muxer.h"

HandleSet g_handleSet;

Recording::Recording(std::unique_ptr<CMp4Muxer> muxer) : m_muxer(std::move(muxer)) {}

// Defined here because deleting the muxer needs the complete CMp4Muxer type, which the header only
// declares.
Recording::~Recording() = default;

void Recording::Enter()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_calls;
}

void Recording::Leave()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    if (--m_calls == 0)
        m_idle.notify_all();
}

void Recording::WaitIdle()
{
    std::unique_lock<std::mutex> hold(m_mutex);
    m_idle.wait(hold, [this] { return m_calls == 0; });
}

RecordingPin::RecordingPin(std::shared_ptr<Recording> recording) : m_recording(std::move(recording))
{
}

RecordingPin& RecordingPin::operator=(RecordingPin&& other) noexcept
{
    if (this != &other) {
        // The recording held so far is left before it is replaced, so each Enter keeps its one
        // Leave. The moved-from pin is empty and leaves nothing.
        if (m_recording)
            m_recording->Leave();
        m_recording = std::move(other.m_recording);
    }
    return *this;
}

RecordingPin::~RecordingPin()
{
    if (m_recording)
        m_recording->Leave();
}

RecordingPin ValidateHandle(HandleSet& set, const void* handle)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    HandleSet::Shard& shard = set.ShardOf(value);
    std::lock_guard<std::mutex> hold(shard.mutex);
    const auto found = shard.recordings.find(value);
    if (found == shard.recordings.end())
        return RecordingPin();
    // Entered under the shard's mutex: a close that unregisters the handle
    // afterwards finds this call counted and waits for it.
    found->second->Enter();
    // The pin takes over the Enter made above; its constructor does not count a call itself.
    return RecordingPin(found->second);
}

void* RegisterHandle(HandleSet& set, std::shared_ptr<Recording> recording)
{
    const uintptr_t value = set.NewHandle();
    RegisterHandle(set, reinterpret_cast<void*>(value), std::move(recording));
    return reinterpret_cast<void*>(value);
}

void RegisterHandle(HandleSet& set, const void* handle, std::shared_ptr<Recording> recording)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    HandleSet::Shard& shard = set.ShardOf(value);
    std::lock_guard<std::mutex> hold(shard.mutex);
    shard.recordings.emplace(value, std::move(recording));
}

std::shared_ptr<Recording> UnregisterHandle(HandleSet& set, const void* handle)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    HandleSet::Shard& shard = set.ShardOf(value);
    std::lock_guard<std::mutex> hold(shard.mutex);
    const auto found = shard.recordings.find(value);
    if (found == shard.recordings.end())
        return nullptr;
    // Moved out before the erase, so the caller gets the recording and its muxer is not destroyed
    // under the shard's mutex.
    std::shared_ptr<Recording> recording = std::move(found->second);
    shard.recordings.erase(found);
    return recording;
}

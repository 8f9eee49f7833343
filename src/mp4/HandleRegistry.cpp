#include "mp4/HandleRegistry.h"

#include "kvmp4.h"

// The set is defined before the mutex: built in this order at load,
// destroyed in reverse at unload.
HandleSet g_handleSet;
std::recursive_mutex g_handleMutex;

int ValidateHandle(HandleSet& set, const void* handle)
{
    std::lock_guard<std::recursive_mutex> hold(g_handleMutex);
    auto* muxer = static_cast<CMp4Muxer*>(const_cast<void*>(handle));
    return set.count(muxer) ? MP4_SUCCESS : MP4_INVALID_HANDLE;
}

void RegisterHandle(HandleSet& set, CMp4Muxer* muxer)
{
    std::lock_guard<std::recursive_mutex> hold(g_handleMutex);
    set.insert(muxer);
}

void UnregisterHandle(HandleSet& set, CMp4Muxer* muxer)
{
    std::lock_guard<std::recursive_mutex> hold(g_handleMutex);
    set.erase(muxer);
}

// The registry of live muxer handles and the mutex that serialises every
// export working on one.
#pragma once

#include <mutex>
#include <set>

class CMp4Muxer;

using HandleSet = std::set<CMp4Muxer*>;

extern HandleSet g_handleSet;
extern std::recursive_mutex g_handleMutex;

// 0 when the handle is registered, 2 when not; the handle is never dereferenced.
int ValidateHandle(HandleSet& set, const void* handle);
void RegisterHandle(HandleSet& set, CMp4Muxer* muxer);
void UnregisterHandle(HandleSet& set, CMp4Muxer* muxer);

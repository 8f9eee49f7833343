// The second export family: one fixed way of recording over the mp4_
// functions. It converts its simpler track records and forwards every call;
// handle checks, locking and messages are those of the mp4_ functions.

#include <cstring>

#include <spdlog/spdlog.h>

#include "kvmp4.h"
#include "mp4/ExportCall.h"

namespace {

// The ".info" journal beside the file and the large-file form.
constexpr uint8_t kOpenFlags = MP4_FLAG_INFO_FILE | MP4_FLAG_LARGE_FILE;

}  // namespace

extern "C" {

KVMP4_API void* kv_mp4_open(const char* path)
{
    void* handle = nullptr;
    mp4_create_file_ex(path, kOpenFlags, &handle);
    return handle;
}

KVMP4_API void* kv_mp4_open_ex(const wchar_t* path)
{
    void* handle = nullptr;
    mp4_create_file(path, kOpenFlags, &handle);
    return handle;
}

KVMP4_API int kv_mp4_close(void* handle)
{
    return mp4_close_file(handle);
}

KVMP4_API int kv_mp4_set_video(void* handle, const KV_VIDEO_INFO* info)
{
    if (!info)
        return NullArgument(KVMP4_HERE, "video info");
    VIDEO_TRACK_INFO track;
    std::memset(&track, 0, sizeof track);
    switch (info->codec) {
    case KV_VIDEO_H264:
        // The H.264 form: the vps reference is never read.
        track.codec = MP4_VIDEO_H264;
        track.codecData.sps = info->codecData.sps;
        track.codecData.spsLength = info->codecData.spsLength;
        track.codecData.pps = info->codecData.pps;
        track.codecData.ppsLength = info->codecData.ppsLength;
        break;
    case KV_VIDEO_HEVC:
        track.codec = MP4_VIDEO_HEVC;
        track.codecData = info->codecData;
        break;
    default:
        return MP4_INVALID_HANDLE;
    }
    track.timescale = info->timescale;
    track.width = info->width;
    track.height = info->height;
    return mp4_set_video_track(handle, &track);
}

KVMP4_API int kv_mp4_set_audio(void* handle, const KV_AUDIO_INFO* info)
{
    if (!info)
        return NullArgument(KVMP4_HERE, "audio info");
    AUDIO_TRACK_INFO track;
    std::memset(&track, 0, sizeof track);
    switch (info->codec) {
    case KV_AUDIO_AAC:
        track.codec = MP4_AUDIO_AAC;
        track.sampleRate = info->sampleRate;
        track.channels = info->channels;
        track.objectType = info->objectType;
        break;
    case KV_AUDIO_ADTS:
        // The parameters come from the first ADTS header.
        track.codec = MP4_AUDIO_ADTS;
        break;
    default:
        return MP4_INVALID_HANDLE;
    }
    track.timescale = info->timescale;
    return mp4_set_audio_track(handle, &track);
}

KVMP4_API int kv_mp4_set_subtitle(void* handle, const KV_SUBTITLE_INFO* info)
{
    if (!info)
        return NullArgument(KVMP4_HERE, "subtitle info");
    if (info->codec != KV_SUBTITLE_CEA608 && info->codec != KV_SUBTITLE_CEA708)
        return MP4_INVALID_HANDLE;
    SUBTITLE_TRACK_INFO track;
    std::memset(&track, 0, sizeof track);
    track.codec = info->codec;  // both families number captions alike
    track.timescale = info->timescale;
    return mp4_set_subtitle_track(handle, &track);
}

KVMP4_API int kv_mp4_write_video(void* handle, const uint8_t* data, uint32_t size, uint64_t timestamp)
{
    return mp4_write_video_frame(handle, data, size, timestamp);
}

KVMP4_API int kv_mp4_write_audio(void* handle, const uint8_t* data, uint32_t size, uint64_t timestamp)
{
    return mp4_write_audio_frame(handle, data, size, timestamp);
}

KVMP4_API int kv_mp4_write_subtitle(void* handle, const uint8_t* data, uint32_t size,
                                    uint64_t timestamp)
{
    return mp4_write_subtitle_frame(handle, data, size, timestamp);
}

KVMP4_API int kv_mp4_repair(const char* path, bool removeInfo)
{
    return mp4_repair_file_ex(path, removeInfo);
}

KVMP4_API int kv_mp4_repair_ex(const wchar_t* path, bool removeInfo)
{
    return mp4_repair_file(path, removeInfo);
}

}  // extern "C"

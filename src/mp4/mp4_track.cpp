// The handle exports on a live recording: tracks, metadata, frames,
// timecode, queries, safe-mode parameters and the journal flush interval.
// Each runs in the export frame and calls exactly one muxer operation.

#include <cstdint>

#include <spdlog/spdlog.h>

#include "Mp4Muxer/CMp4Muxer.h"
#include "kvmp4.h"
#include "mp4/ExportCall.h"

namespace {

int Status(bool ok)
{
    // The muxer reports success as a bool and the exports as a status code. A false from a live
    // muxer becomes MP4_FAILED, which keeps it apart from the code for a handle that is not
    // registered.
    return ok ? MP4_SUCCESS : MP4_FAILED;
}

// Runs fn on the registered muxer inside the export frame. A null or
// unregistered handle gives MP4_INVALID_HANDLE in the export's result type,
// a change refused inside a callback MP4_FAILED; anything thrown gives
// onThrow, so nothing leaves the export.
template <typename Result, typename Fn>
Result OnMuxer(void* handle, const spdlog::source_loc& where, CallKind kind, Result onThrow, Fn&& fn) noexcept
{
    try {
        // The frame object lives until fn has returned, so it spans the whole muxer operation. If
        // fn throws, unwinding destroys it before the catch block logs.
        ExportCall call(handle, where, kind);
        CMp4Muxer* muxer = call.Muxer();
        // Without a muxer, fn never runs, so no argument check inside it is reached and no output
        // parameter is written.
        if (!muxer)
            return Result(call.Status());
        return fn(*muxer);
    } catch (...) {
        // Logging can throw as well, and this function is noexcept: an exception leaving the
        // handler would end the process through std::terminate. The inner catch drops the message
        // and still returns onThrow.
        try {
            spdlog::default_logger_raw()->log(where, spdlog::level::err, "unexpected failure");
        } catch (...) {
        }
        return onThrow;
    }
}

// The exports that write, describe or close.
template <typename Fn>
int OnMuxerChange(void* handle, const spdlog::source_loc& where, Fn&& fn) noexcept
{
    return OnMuxer<int>(handle, where, CallKind::kChange, MP4_FAILED, fn);
}

// The queries and the stored settings.
template <typename Fn>
int OnMuxerQuery(void* handle, const spdlog::source_loc& where, Fn&& fn) noexcept
{
    // Differs from OnMuxerChange only in the call kind handed to ExportCall. Choosing between the
    // two helpers is therefore how an export states whether it counts as a change.
    return OnMuxer<int>(handle, where, CallKind::kQuery, MP4_FAILED, fn);
}

}  // namespace

extern "C" {

KVMP4_API int mp4_set_metadata(void* handle, const char* key, const char* value)
{
    // One location serves both the frame and the null-argument report made inside the lambda, so
    // both messages name the same place.
    const spdlog::source_loc where = KVMP4_HERE;
    return OnMuxerChange(handle, where, [&](CMp4Muxer& muxer) {
        // The check sits inside the lambda so that the handle is judged first: with a bad handle
        // and a null key, the caller gets the handle's status. A null value is not stopped here
        // and goes to the muxer as it came.
        if (!key)
            return NullArgument(where, "key");
        // The plain form fixes what mp4_set_metadata_ex leaves to its caller: length 0, the UTF-8
        // data type and no namespace.
        return Status(muxer.SetMetadata(key, value, 0, MP4_DATA_UTF8, nullptr));
    });
}

KVMP4_API int mp4_set_metadata_ex(void* handle, const char* key, const void* value,
                                  uint32_t length, int32_t dataType, const char* keyNamespace)
{
    const spdlog::source_loc where = KVMP4_HERE;
    return OnMuxerChange(handle, where, [&](CMp4Muxer& muxer) {
        if (!key)
            return NullArgument(where, "key");
        // Length, data type and namespace pass through unchanged; refusing a combination is up to
        // the muxer, whose false becomes MP4_FAILED.
        return Status(muxer.SetMetadata(key, value, length, dataType, keyNamespace));
    });
}

KVMP4_API int mp4_set_video_track(void* handle, const VIDEO_TRACK_INFO* info)
{
    const spdlog::source_loc where = KVMP4_HERE;
    return OnMuxerChange(handle, where, [&](CMp4Muxer& muxer) {
        // As with the metadata key, the record is checked only once the handle has been accepted.
        // The other track exports follow the same order.
        if (!info)
            return NullArgument(where, "video track info");
        return Status(muxer.SetVideoTrack(info));
    });
}

KVMP4_API int mp4_set_audio_track(void* handle, const AUDIO_TRACK_INFO* info)
{
    const spdlog::source_loc where = KVMP4_HERE;
    return OnMuxerChange(handle, where, [&](CMp4Muxer& muxer) {
        if (!info)
            return NullArgument(where, "audio track info");
        return Status(muxer.SetAudioTrack(info));
    });
}

KVMP4_API int mp4_set_time_code_track(void* handle, const TIMECODE_TRACK_INFO* info)
{
    const spdlog::source_loc where = KVMP4_HERE;
    return OnMuxerChange(handle, where, [&](CMp4Muxer& muxer) {
        if (!info)
            return NullArgument(where, "time code track info");
        return Status(muxer.SetTimeCodeTrack(info));
    });
}

KVMP4_API int mp4_set_subtitle_track(void* handle, const SUBTITLE_TRACK_INFO* info)
{
    const spdlog::source_loc where = KVMP4_HERE;
    return OnMuxerChange(handle, where, [&](CMp4Muxer& muxer) {
        if (!info)
            return NullArgument(where, "subtitle track info");
        return Status(muxer.SetSubtitleTrack(info));
    });
}

KVMP4_API int mp4_write_video_frame(void* handle, const uint8_t* data, uint32_t size,
                                    uint64_t timestamp)
{
    // Neither data nor size is checked here; the muxer gets both as the caller gave them.
    return OnMuxerChange(handle, KVMP4_HERE, [&](CMp4Muxer& muxer) {
        // Presentation and decoding times are equal; the muxer sets the key
        // flag from the NAL units it finds.
        _VIDEO_FRAME frame{size, data, timestamp, timestamp, 0};
        // The record is a mutable local, unlike the const ones for audio and subtitles, because
        // the muxer writes the key flag into it. That flag is gone when the export returns.
        return Status(muxer.WriteVideoFrame(&frame));
    });
}

KVMP4_API int mp4_write_audio_frame(void* handle, const uint8_t* data, uint32_t size,
                                    uint64_t timestamp)
{
    return OnMuxerChange(handle, KVMP4_HERE, [&](CMp4Muxer& muxer) {
        // Filled by position: size comes before data, the reverse of the export's parameter order.
        const _MEDIA_FRAME frame{size, data, timestamp};
        return Status(muxer.WriteAudioFrame(&frame));
    });
}

KVMP4_API int mp4_write_subtitle_frame(void* handle, const uint8_t* data, uint32_t size,
                                       uint64_t timestamp)
{
    return OnMuxerChange(handle, KVMP4_HERE, [&](CMp4Muxer& muxer) {
        const _MEDIA_FRAME frame{size, data, timestamp};
        return Status(muxer.WriteSubtitleFrame(&frame));
    });
}

KVMP4_API int mp4_write_time_code(void* handle, uint32_t value)
{
    return OnMuxerChange(handle, KVMP4_HERE,
                         [&](CMp4Muxer& muxer) { return Status(muxer.WriteTimeCode(value)); });
}

KVMP4_API int mp4_get_video_bitrate(void* handle, double* bitrate)
{
    const spdlog::source_loc where = KVMP4_HERE;
    return OnMuxerQuery(handle, where, [&](CMp4Muxer& muxer) {
        // The output is written only after the handle and this pointer have passed, and after the
        // muxer has returned its figure. On every failure the caller's variable keeps its old
        // value.
        if (!bitrate)
            return NullArgument(where, "bitrate");
        *bitrate = muxer.GetVideoBitrate();
        return MP4_SUCCESS;
    });
}

KVMP4_API int mp4_get_audio_bitrate(void* handle, double* bitrate)
{
    const spdlog::source_loc where = KVMP4_HERE;
    return OnMuxerQuery(handle, where, [&](CMp4Muxer& muxer) {
        if (!bitrate)
            return NullArgument(where, "bitrate");
        *bitrate = muxer.GetAudioBitrate();
        return MP4_SUCCESS;
    });
}

KVMP4_API uint32_t mp4_get_moov_size(void* handle)
{
    // The 0 is the result for a thrown failure. A refused handle returns its status code converted
    // to uint32_t instead.
    return OnMuxer<uint32_t>(handle, KVMP4_HERE, CallKind::kQuery, 0,
                             [&](CMp4Muxer& muxer) { return muxer.GetMoovSize(); });
}

KVMP4_API int64_t mp4_get_duration_ms(void* handle)
{
    // As for the moov size, 0 stands for a thrown failure and a refused handle yields its status
    // code, here widened to int64_t.
    return OnMuxer<int64_t>(handle, KVMP4_HERE, CallKind::kQuery, 0,
                            [&](CMp4Muxer& muxer) { return muxer.GetDurationMS(); });
}

KVMP4_API int mp4_get_safe_param(void* handle, SAFE_PARAM* param)
{
    const spdlog::source_loc where = KVMP4_HERE;
    return OnMuxerQuery(handle, where, [&](CMp4Muxer& muxer) {
        if (!param)
            return NullArgument(where, "param");
        // The muxer fills its own record type, zeroed first, and the fields are then copied one by
        // one into the public one. A field added to both records must be copied here too, or
        // callers will not see it.
        _SAFE_PARAM values{};
        muxer.GetSafeParam(&values);
        param->strategy = values.strategy;
        param->minStep = values.minStep;
        param->maxStep = values.maxStep;
        param->rampLength = values.rampLength;
        return MP4_SUCCESS;
    });
}

KVMP4_API int mp4_set_safe_param(void* handle, const SAFE_PARAM* param)
{
    // A null record goes to the muxer, which refuses it with its own message.
    return OnMuxerQuery(handle, KVMP4_HERE,
                         [&](CMp4Muxer& muxer) { return Status(muxer.SetSafeParam(param)); });
}

KVMP4_API int mp4_repair_set_flush_interval(void* handle, int32_t interval)
{
    // Runs as a query although it sets something, as mp4_set_safe_param does. The interval's range
    // is not checked here; a value the muxer refuses gives MP4_FAILED.
    return OnMuxerQuery(handle, KVMP4_HERE, [&](CMp4Muxer& muxer) {
        return Status(muxer.SetFlushInterval(interval));
    });
}

}  // extern "C"

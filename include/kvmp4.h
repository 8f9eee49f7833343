/*
 * kvmp4: records already-encoded H.264/HEVC video, AAC audio, CEA-608/708
 * captions, timecode and metadata into MP4 (or QuickTime, when the output
 * path contains "mov") files.
 *
 * Plain C interface; usable from C and C++.
 */
#ifndef KVMP4_H
#define KVMP4_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(KVMP4_BUILDING)
#define KVMP4_API __attribute__((visibility("default")))
#else
#define KVMP4_API
#endif

/* The library's version (that of the project that builds it). */
#define KVMP4_VERSION_MAJOR 1
#define KVMP4_VERSION_MINOR 0
#define KVMP4_VERSION_PATCH 1

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the exports. */
#define MP4_SUCCESS 0
#define MP4_FAILED 1
#define MP4_INVALID_HANDLE 2

/* Creation flags (one byte). */
#define MP4_FLAG_VERSION1 0x01   /* 64-bit times in the movie and track headers */
#define MP4_FLAG_LARGE_FILE 0x02 /* 64-bit media data size and chunk offsets */
#define MP4_FLAG_SAFE_MODE 0x08  /* keep a valid movie box ahead of the media data */
#define MP4_FLAG_INFO_FILE 0x10  /* journal the recording into "<path>.info" */

/* Output modes. */
#define MP4_IO_FILE 0     /* a file created (or emptied) on the path */
#define MP4_IO_DIRECT 1   /* not supported: creation fails */
#define MP4_IO_EXTERNAL 2 /* the caller's callback table */

/* Codec numbers. */
#define MP4_VIDEO_H264 0
#define MP4_VIDEO_HEVC 1
#define MP4_AUDIO_AAC 1
#define MP4_AUDIO_ADTS 2
#define MP4_SUBTITLE_CEA608 1
#define MP4_SUBTITLE_CEA708 2

/* Metadata data types. */
#define MP4_DATA_RAW 0
#define MP4_DATA_UTF8 1
#define MP4_DATA_INT32 21

/* Parameter-set references: each points at one NAL unit without start code.
 * When a length that the codec needs (sps and pps; for HEVC also vps) is 0,
 * the parameter sets are taken from the stream instead. */
typedef struct _VIDEO_CODEC_DATA {
    const uint8_t* sps;
    int16_t spsLength;
    const uint8_t* pps;
    int16_t ppsLength;
    const uint8_t* vps; /* HEVC only */
    int16_t vpsLength;  /* HEVC only */
} VIDEO_CODEC_DATA;

typedef struct _VIDEO_TRACK_INFO {
    uint32_t timescale;      /* units per second; 0 means 1000 */
    uint64_t sampleDuration; /* last sample's duration; 0: from the timestamps */
    uint32_t codec;          /* MP4_VIDEO_H264 or MP4_VIDEO_HEVC */
    uint16_t width;
    uint16_t height;
    VIDEO_CODEC_DATA codecData;
} VIDEO_TRACK_INFO;

typedef struct _AUDIO_TRACK_INFO {
    uint32_t timescale;      /* 0 means 1000 */
    uint64_t sampleDuration; /* last sample's duration; 0: from the timestamps */
    uint32_t codec;          /* MP4_AUDIO_AAC or MP4_AUDIO_ADTS */
    uint16_t sampleRate;     /* Hz */
    uint16_t channels;
    uint8_t objectType;      /* AAC audio object type (2 = AAC LC) */
} AUDIO_TRACK_INFO;

typedef struct _SUBTITLE_TRACK_INFO {
    int32_t codec;      /* MP4_SUBTITLE_CEA608 or MP4_SUBTITLE_CEA708 */
    uint32_t timescale; /* 0 means 1000 */
} SUBTITLE_TRACK_INFO;

typedef struct _TIMECODE_TRACK_INFO {
    uint32_t timescale;
    uint64_t frameDuration; /* one video frame in timecode units */
    uint8_t numberOfFrames; /* frames per second of the timecode */
    uint32_t flags;         /* timecode flags of the sample entry */
} TIMECODE_TRACK_INFO;

/* Safe-mode parameters; defaults 1, 0xA00000, 0x6400000, 0x40000000. */
typedef struct _SAFE_PARAM {
    uint32_t strategy;   /* 0, 1 or 2 */
    uint32_t minStep;    /* bytes */
    uint32_t maxStep;    /* bytes */
    uint32_t rampLength; /* bytes */
} SAFE_PARAM;

/* Output through the caller (MP4_IO_EXTERNAL). The library seeks with
 * origin 0 backwards (to patch sizes) and, in safe mode, forwards past the
 * end written so far: the target must accept writes at any offset. */
typedef struct _EXTERNAL_IO_FUNC {
    /* Stores the caller's handle; true when the stream is open. */
    bool (*open)(void** handle, const wchar_t* path, uint32_t param1, uint32_t param2);
    int (*close)(void* handle);
    /* Position at which the next write lands; a negative one fails the
     * recording. */
    int64_t (*tell)(void* handle);
    /* origin: 0 from the start, 1 from the current position, 2 from the end.
     * A negative result, or a tell afterwards that is not the target, fails
     * the recording. */
    int (*seek)(void* handle, int64_t offset, int origin);
    /* A negative result fails the recording. */
    int (*flush)(void* handle);
    /* 1 when all bytes were read / written; anything else is a failure. */
    int (*read)(void* handle, void* dst, uint32_t count);
    int (*write)(void* handle, const void* src, uint32_t count);
} EXTERNAL_IO_FUNC;

/* ---- Creating and closing recordings -------------------------------------
 * Status results: MP4_SUCCESS, MP4_FAILED (the operation failed, or a path
 * cannot be converted or has 1023 characters or more), MP4_INVALID_HANDLE (a
 * null or unknown handle, or a creation that failed). Paths containing "mov"
 * give QuickTime-style files. */

KVMP4_API int mp4_create_file(const wchar_t* path, uint8_t flags, void** handle);
/* path as UTF-8 */
KVMP4_API int mp4_create_file_ex(const char* path, uint8_t flags, void** handle);
/* param1/param2 go to the external open function; ioMode is one of MP4_IO_*. */
KVMP4_API int mp4_create_file_adv(const wchar_t* path, uint8_t flags, uint32_t param1,
                                  uint32_t param2, int ioMode, const EXTERNAL_IO_FUNC* pFunc,
                                  void** handle);
KVMP4_API int mp4_create_file_adv_ex(const char* path, uint8_t flags, uint32_t param1,
                                     uint32_t param2, int ioMode, const EXTERNAL_IO_FUNC* pFunc,
                                     void** handle);
/* Writes the movie box and ends the handle; on MP4_FAILED the handle stays. */
KVMP4_API int mp4_close_file(void* handle);

/* ---- Tracks, metadata, frames and queries --------------------------------
 * Describe each track before its first frame; timestamps are in the track's
 * timescale, frames of one track in decoding order. */

KVMP4_API int mp4_set_video_track(void* handle, const VIDEO_TRACK_INFO* info);
KVMP4_API int mp4_set_audio_track(void* handle, const AUDIO_TRACK_INFO* info);
KVMP4_API int mp4_set_time_code_track(void* handle, const TIMECODE_TRACK_INFO* info);
KVMP4_API int mp4_set_subtitle_track(void* handle, const SUBTITLE_TRACK_INFO* info);

/* A UTF-8 text item. Keys starting "com." become keyed items ("mdta"). */
KVMP4_API int mp4_set_metadata(void* handle, const char* key, const char* value);
/* dataType: MP4_DATA_RAW, MP4_DATA_UTF8 or MP4_DATA_INT32; keyNamespace null for "mdta". */
KVMP4_API int mp4_set_metadata_ex(void* handle, const char* key, const void* value,
                                  uint32_t length, int32_t dataType, const char* keyNamespace);

/* One access unit as an Annex B byte stream. */
KVMP4_API int mp4_write_video_frame(void* handle, const uint8_t* data, uint32_t size,
                                    uint64_t timestamp);
/* One AAC frame, raw or with its ADTS header. */
KVMP4_API int mp4_write_audio_frame(void* handle, const uint8_t* data, uint32_t size,
                                    uint64_t timestamp);
/* One caption packet (CEA-608 byte pairs or CEA-708 cc_data). */
KVMP4_API int mp4_write_subtitle_frame(void* handle, const uint8_t* data, uint32_t size,
                                       uint64_t timestamp);
/* One timecode sample. */
KVMP4_API int mp4_write_time_code(void* handle, uint32_t value);

/* Average data rate in units of 1024 bytes per second; -1.0 after a failed close. */
KVMP4_API int mp4_get_video_bitrate(void* handle, double* bitrate);
KVMP4_API int mp4_get_audio_bitrate(void* handle, double* bitrate);
/* The movie box size now, or a handle error code. */
KVMP4_API uint32_t mp4_get_moov_size(void* handle);
/* The duration in milliseconds, or a handle error code. */
KVMP4_API int64_t mp4_get_duration_ms(void* handle);
KVMP4_API int mp4_get_safe_param(void* handle, SAFE_PARAM* param);
KVMP4_API int mp4_set_safe_param(void* handle, const SAFE_PARAM* param);
/* Journal flush interval in video samples; at least 10. */
KVMP4_API int mp4_repair_set_flush_interval(void* handle, int32_t interval);

/* ---- Repair ---------------------------------------------------------------
 * Rebuilds the movie box of a recording that was never closed from its
 * "<path>.info" journal; removeInfo deletes the journal after a success.
 * A movie box that safe mode left in the file and that describes more
 * samples than the journal is kept as it is. MP4_SUCCESS or MP4_FAILED;
 * refused with nothing touched while a journalled recording (or another
 * repair) holds the files, or when the journal does not match the file. */
KVMP4_API int mp4_repair_file(const wchar_t* path, bool removeInfo);
/* path as UTF-8 */
KVMP4_API int mp4_repair_file_ex(const char* path, bool removeInfo);

/* ---- Second family: one fixed way of recording ----------------------------
 * Files are opened with the journal and the large-file form (flags 0x12).
 * The plain names take UTF-8 paths, the _ex names wide paths. Codec numbers
 * of these records: video 1 H.264, 2 HEVC; audio 1 AAC with parameters,
 * 2 ADTS; captions 1 CEA-608, 2 CEA-708. Any other codec returns 2. */

/* Codec numbers of the second family's records; they differ from the
 * MP4_VIDEO_* numbers of the first. */
#define KV_VIDEO_H264 1
#define KV_VIDEO_HEVC 2
#define KV_AUDIO_AAC 1  /* sample rate, channels and object type given */
#define KV_AUDIO_ADTS 2 /* parameters from the first ADTS header */
#define KV_SUBTITLE_CEA608 1
#define KV_SUBTITLE_CEA708 2

typedef struct _KV_VIDEO_INFO {
    int32_t codec;
    uint32_t timescale; /* 0 means 1000 */
    uint16_t width;
    uint16_t height;
    VIDEO_CODEC_DATA codecData; /* H.264 reads sps and pps only */
} KV_VIDEO_INFO;

typedef struct _KV_AUDIO_INFO {
    int32_t codec;
    uint32_t timescale; /* 0 means 1000 */
    uint16_t sampleRate; /* codec 1 only */
    uint16_t channels;   /* codec 1 only */
    uint8_t objectType;  /* codec 1 only */
} KV_AUDIO_INFO;

typedef struct _KV_SUBTITLE_INFO {
    int32_t codec;
    uint32_t timescale; /* 0 means 1000 */
} KV_SUBTITLE_INFO;

/* The new handle, or null when the file cannot be created. */
KVMP4_API void* kv_mp4_open(const char* path);
KVMP4_API void* kv_mp4_open_ex(const wchar_t* path);
KVMP4_API int kv_mp4_close(void* handle);
KVMP4_API int kv_mp4_set_video(void* handle, const KV_VIDEO_INFO* info);
KVMP4_API int kv_mp4_set_audio(void* handle, const KV_AUDIO_INFO* info);
KVMP4_API int kv_mp4_set_subtitle(void* handle, const KV_SUBTITLE_INFO* info);
KVMP4_API int kv_mp4_write_video(void* handle, const uint8_t* data, uint32_t size, uint64_t timestamp);
KVMP4_API int kv_mp4_write_audio(void* handle, const uint8_t* data, uint32_t size, uint64_t timestamp);
KVMP4_API int kv_mp4_write_subtitle(void* handle, const uint8_t* data, uint32_t size, uint64_t timestamp);
KVMP4_API int kv_mp4_repair(const char* path, bool removeInfo);
KVMP4_API int kv_mp4_repair_ex(const wchar_t* path, bool removeInfo);

#ifdef __cplusplus
}
#endif

#endif /* KVMP4_H */

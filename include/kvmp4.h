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
 * A null pointer (or a length of 0 or less) means "not given". */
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
    /* Position at which the next write lands. */
    int64_t (*tell)(void* handle);
    /* origin: 0 from the start, 1 from the current position, 2 from the end. */
    int (*seek)(void* handle, int64_t offset, int origin);
    int (*flush)(void* handle);
    /* 1 when all bytes were read / written; anything else is a failure. */
    int (*read)(void* handle, void* dst, uint32_t count);
    int (*write)(void* handle, const void* src, uint32_t count);
} EXTERNAL_IO_FUNC;

#ifdef __cplusplus
}
#endif

#endif /* KVMP4_H */

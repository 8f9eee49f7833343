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

/* Codec numbers of the mp4_ track records (the kv_mp4_ records have their
 * own, KV_* below). */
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

/* Safe mode (MP4_FLAG_SAFE_MODE) keeps a complete movie box in the file
 * ahead of the media data, so that a recording that is never closed still
 * plays up to the last time the box was written. Whenever the coming frame
 * could reach the place reserved for the box, the whole box is written at
 * least one step beyond the end of the media data, the media data box is
 * stretched to end at it, and the output is flushed. The first place is
 * minStep itself, as a file position: no box exists until the media data
 * comes within reach of it, so a safe-mode recording cut off before that
 * point (10 MiB into the file by default) does not play; with
 * MP4_FLAG_INFO_FILE the journal covers that time (a repair rebuilds the
 * box). A recording closed before that point puts its movie box at minStep
 * all the same, so its file is at least minStep bytes long (the bytes
 * between the media data and the box are never written). The step, by
 * strategy:
 *   0  minStep;
 *   1  growing in proportion to the position of the end of the media
 *      data, from minStep at 0 to maxStep at rampLength, maxStep beyond;
 *   2  that position itself (the file about doubles), kept within minStep
 *      and maxStep, maxStep from rampLength on;
 *   any other: a frame call that needs the box moved fails.
 * Defaults 1, 0xA00000 (10 MiB), 0x6400000 (100 MiB), 0x40000000 (1 GiB). */
typedef struct _SAFE_PARAM {
    uint32_t strategy;   /* 0, 1 or 2 */
    uint32_t minStep;    /* bytes */
    uint32_t maxStep;    /* bytes */
    uint32_t rampLength; /* bytes */
} SAFE_PARAM;

/* Output through the caller (MP4_IO_EXTERNAL). The table is used, by
 * pointer, until the handle is closed: it must stay valid that long. Every
 * callback runs inside a call on the handle, on the caller's thread. From
 * inside a callback, a call on that same handle that writes, describes or
 * closes (frames, timecode, tracks, metadata, mp4_close_file and their kv_
 * forms) returns MP4_FAILED with an error line that names it, and the
 * recording goes on; the queries, mp4_get_safe_param, mp4_set_safe_param
 * and mp4_repair_set_flush_interval work there. The library seeks with origin 0 only: backwards to
 * patch sizes and, in safe mode, forwards past the end written so far, so
 * the target must accept writes at any offset. A result that fails (below)
 * fails the recording (see Handles below); when that happens before the
 * close, the close callback is never called for it. */
typedef struct _EXTERNAL_IO_FUNC {
    /* Stores the caller's handle; false (or a null open) fails the
     * creation, which then calls nothing else of the table. */
    bool (*open)(void** handle, const wchar_t* path, uint32_t param1, uint32_t param2);
    /* Called once by a close that finds the output still working (and by a
     * creation that fails after its open); the result is not read. May be
     * null. */
    int (*close)(void* handle);
    /* Position at which the next write lands; a negative one (or a null
     * tell) fails. */
    int64_t (*tell)(void* handle);
    /* origin: 0 from the start, 1 from the current position, 2 from the end.
     * A negative result, a tell afterwards that is not the target, or a
     * null seek fails. */
    int (*seek)(void* handle, int64_t offset, int origin);
    /* A negative result fails. May be null. */
    int (*flush)(void* handle);
    /* 1 when all count bytes were read / written; anything else (or a null
     * function) fails. */
    int (*read)(void* handle, void* dst, uint32_t count);
    int (*write)(void* handle, const void* src, uint32_t count);
} EXTERNAL_IO_FUNC;

/* ---- Rules shared by every function -------------------------------------
 *
 * Status codes. A function that returns int gives MP4_SUCCESS,
 * MP4_FAILED (the call failed; the log says why) or MP4_INVALID_HANDLE (a
 * null handle, or a value that is not a live handle: never returned by a
 * creation, or already closed). Its own comment lists the exceptions.
 *
 * Caller's memory. Frame bytes, parameter sets, track records, metadata
 * keys and values, paths and SAFE_PARAM records are read only during the
 * call: the library copies what it keeps, and the caller may reuse or free
 * them as soon as the call returns. The one exception is the
 * EXTERNAL_IO_FUNC table, which is used until the handle is closed.
 *
 * Threads. The library starts no threads; every call, and every callback,
 * runs on the caller's thread. Any thread may call any function. Calls on
 * one handle run one at a time; calls on different handles run side by
 * side. mp4_close_file waits for the calls already
 * running on its handle; calls that start while it runs return
 * MP4_INVALID_HANDLE. A callback may call into another handle, and then
 * waits for that handle's running call: two recordings whose callbacks call
 * into each other's handle wait for each other (a deadlock when both do at
 * once). Creation and repair change the process's locale (see
 * Logging and locale), which is not safe while other threads of the
 * process use or change it.
 *
 * Handles. A handle is valid from a creation that succeeded until an
 * mp4_close_file (or kv_mp4_close) on it that returns MP4_SUCCESS. Once the
 * output has failed (a write, seek, tell or flush during the recording or
 * its close) the recording has no open file: every later call that writes,
 * describes or closes returns MP4_FAILED ("file not open!"), the duration
 * query returns 0, the movie-box-size and bitrate queries answer from the
 * tables while the recording keeps them (0 and -1.0 once a failed close has
 * discarded them), and the safe parameters and the flush interval can still
 * be read and set. A close that returned MP4_FAILED has closed the output
 * and the journal and released both files (the journal stays on disk, and a
 * repair may run at once, in this process or another), and leaves the
 * handle valid in this state; no call ever releases the handle itself,
 * whose small record stays until the process ends.
 *
 * Logging and locale. The library logs through its own copy of spdlog (an
 * application's spdlog settings do not reach it): until the first
 * mp4_create_file with valid arguments (also when reached through
 * mp4_create_file_ex, kv_mp4_open or kv_mp4_open_ex) to a colour console
 * logger on standard output, and from then on to a logger named
 * "msvc_logger" on standard error, at spdlog's default level (every
 * creation and close logs a few info lines). The _adv creations never make
 * this switch. Low-level error lines (of the file and journal streams, the
 * codec configuration builders and the repair readers) and the
 * flush-interval lines are printed on standard output. That first
 * mp4_create_file, every mp4_create_file_ex, mp4_create_file_adv and
 * mp4_create_file_adv_ex, and every repair set the process's C locale (all
 * categories) to "en_US.utf8", or to "C.UTF-8" when that one is not
 * installed (a call refused for a null or too long path may not).
 *
 * Paths. Wide paths are converted to UTF-8 to open files; multibyte paths
 * are read as UTF-8 whatever the locale holds.
 *
 * When acknowledged frames reach the file. A frame call that returned
 * MP4_SUCCESS has handed its bytes to the output. With MP4_IO_FILE they
 * collect in the library's 1 MiB write buffer and reach the operating
 * system each time the file reaches a multiple of 1 MiB (so at most 1 MiB
 * is held), when the library seeks (a safe-mode rewrite of
 * the movie box), at a journal flush and at close; the library never calls
 * fsync. A process that dies loses what the buffer holds. With
 * MP4_IO_EXTERNAL every write reaches the callback at once. The journal
 * (MP4_FLAG_INFO_FILE) reaches its file only behind the media bytes it
 * describes (the media output is flushed first): every flush interval of
 * video samples (mp4_repair_set_flush_interval), when 64 KiB of it are
 * pending, at a safe-mode rewrite, and at the first call that
 * journals something once its oldest unwritten packet is 250 ms old. A
 * repair after a crash therefore recovers the frames acknowledged up to
 * about 250 ms, plus the time to the next call, before it. */

/* ---- Creating and closing recordings -------------------------------------
 * Creation writes the file's header boxes and returns the new handle in
 * *handle, which is written only on success. A path that contains "mov"
 * anywhere (a directory's name too) gives a QuickTime-style file. With
 * MP4_FLAG_INFO_FILE the journal is the file "<path>.info", also when the
 * output goes through the caller's callbacks, and the path may have at
 * most 1018 characters.
 *
 * Results:
 *   MP4_SUCCESS         *handle holds the new handle.
 *   MP4_FAILED          path or handle is null, the path has 1023 wide
 *                       characters or more, or (the _ex forms) it is not
 *                       valid UTF-8; nothing was created.
 *   MP4_INVALID_HANDLE  the recording could not be created (for a file
 *                       that cannot be opened the log names it and the
 *                       system's reason): the file (or
 *                       its journal) cannot be opened or is held by another
 *                       recording or a repair, the output mode is
 *                       MP4_IO_DIRECT or unknown, MP4_IO_EXTERNAL has a null
 *                       pFunc or its open returned false, the path is too
 *                       long for the journal, or the header could not be
 *                       written. No journal is left behind. */

KVMP4_API int mp4_create_file(const wchar_t* path, uint8_t flags, void** handle);
/* path as UTF-8 */
KVMP4_API int mp4_create_file_ex(const char* path, uint8_t flags, void** handle);
/* ioMode is one of MP4_IO_*; param1 and param2 go to the external open
 * function, whose other calls the EXTERNAL_IO_FUNC record describes. */
KVMP4_API int mp4_create_file_adv(const wchar_t* path, uint8_t flags, uint32_t param1,
                                  uint32_t param2, int ioMode, const EXTERNAL_IO_FUNC* pFunc,
                                  void** handle);
KVMP4_API int mp4_create_file_adv_ex(const char* path, uint8_t flags, uint32_t param1,
                                     uint32_t param2, int ioMode, const EXTERNAL_IO_FUNC* pFunc,
                                     void** handle);
/* Writes the movie box, closes the output, removes the journal and ends the
 * handle: MP4_SUCCESS. MP4_FAILED when the file could not be finished (the
 * journal then stays for repair) and the handle stays as described under
 * Handles above; MP4_INVALID_HANDLE for a null or unknown handle. */
KVMP4_API int mp4_close_file(void* handle);

/* ---- Tracks and metadata --------------------------------------------------
 * Describe each track before its first frame. Results: MP4_SUCCESS;
 * MP4_FAILED for a null record, a record the track cannot take (below), a
 * recording without an open file, or a journal write that failed;
 * MP4_INVALID_HANDLE. */

/* codec MP4_VIDEO_H264 or MP4_VIDEO_HEVC, else MP4_FAILED. Parameter sets
 * given in codecData must each be 1 to 32767 bytes at a non-null pointer
 * (an H.264 SPS at least 4) and, for HEVC, parse. When a length the codec
 * needs is 0, the sets are taken from the frames, and the frames before the
 * first complete set are dropped. */
KVMP4_API int mp4_set_video_track(void* handle, const VIDEO_TRACK_INFO* info);
/* codec MP4_AUDIO_AAC or MP4_AUDIO_ADTS, else MP4_FAILED (also the 0 of a
 * zeroed record). MP4_AUDIO_AAC needs 1 to 15 channels, a sample rate other
 * than 0 and an object type of 1 to 31. MP4_AUDIO_ADTS takes them from the
 * first frame. */
KVMP4_API int mp4_set_audio_track(void* handle, const AUDIO_TRACK_INFO* info);
KVMP4_API int mp4_set_time_code_track(void* handle, const TIMECODE_TRACK_INFO* info);
/* codec MP4_SUBTITLE_CEA608 or MP4_SUBTITLE_CEA708, else MP4_FAILED. */
KVMP4_API int mp4_set_subtitle_track(void* handle, const SUBTITLE_TRACK_INFO* info);

/* A text item. A key starting "com." becomes a keyed item ("mdta"); any
 * other key must name one of the fixed items: title, artist, album_artist,
 * composer, album, date, encoding_tool, comment, genre, copyright,
 * grouping, lyrics, description, synopsis, show, episode_id, network (or
 * its four-byte code), else MP4_FAILED. A null value clears a fixed item;
 * a keyed item without a value is refused (MP4_FAILED) but its key stays
 * listed. A null key gives MP4_FAILED. */
KVMP4_API int mp4_set_metadata(void* handle, const char* key, const char* value);
/* As mp4_set_metadata, with the form of a keyed item's value: dataType
 * MP4_DATA_RAW (length bytes), MP4_DATA_UTF8 (NUL-terminated text; length
 * is not read) or MP4_DATA_INT32 (length must be 4: an int32_t in the
 * machine's order, written big-endian). An item of another data type is
 * accepted but never written. keyNamespace: its first four bytes (a shorter
 * string gives MP4_FAILED), null for "mdta". Keys are listed in the order
 * they are set; a namespace other than "mdta" on any key but the last one
 * listed gives a file that ffmpeg 5.1 (Debian 12) refuses to open ("The
 * key# N in meta has invalid size"). The file is well formed: the fault is
 * that reader's. For the fixed items length, dataType and keyNamespace are
 * not read and value is text. */
KVMP4_API int mp4_set_metadata_ex(void* handle, const char* key, const void* value,
                                  uint32_t length, int32_t dataType, const char* keyNamespace);

/* ---- Frames ----------------------------------------------------------------
 * Timestamps are in the track's timescale; frames of one track in decoding
 * order. Results: MP4_SUCCESS, also for the calls that write nothing (each
 * says which); MP4_FAILED when the frame cannot be stored or the output
 * failed (after a failed write every later frame call fails), or, without
 * MP4_FLAG_LARGE_FILE, when the frame would carry the media data past
 * 4 GiB (the file stays valid); MP4_INVALID_HANDLE. */

/* One access unit as an Annex B byte stream; presentation and decoding
 * times are both the timestamp. A null data pointer or a size of 0, and a
 * frame that comes before the parameter sets (when the track record gave
 * none), give MP4_SUCCESS and store nothing. MP4_FAILED without a described
 * video track, or for a frame with no NAL unit behind a start code. */
KVMP4_API int mp4_write_video_frame(void* handle, const uint8_t* data, uint32_t size,
                                    uint64_t timestamp);
/* One AAC frame, raw or with its ADTS header (stored without it). A null
 * data pointer or a size of 0 gives MP4_SUCCESS and writes nothing. With
 * MP4_AUDIO_ADTS the first frame must carry a valid ADTS header. MP4_FAILED
 * without a described audio track (until mp4_set_audio_track has taken a
 * record); such a frame writes nothing. */
KVMP4_API int mp4_write_audio_frame(void* handle, const uint8_t* data, uint32_t size,
                                    uint64_t timestamp);
/* One caption packet: the byte 0x61, the identifier (2 CEA-608, 1
 * CEA-708), the count, then the data. CEA-608: 3-byte triplets, each a type
 * byte whose low two bits give the field (0 field 1, 1 field 2; 2 and 3,
 * CEA-708 data, are skipped) followed by the byte pair; the count is not
 * read, bytes after the last whole triplet are ignored, and a packet needs
 * one triplet at least. CEA-708: the count bytes that follow (a caption
 * distribution packet), stored whole. A packet that is not in the track's
 * form (a size of 0 included) is stored as an empty caption sample at its
 * time: MP4_SUCCESS. MP4_FAILED without a described caption track. */
KVMP4_API int mp4_write_subtitle_frame(void* handle, const uint8_t* data, uint32_t size,
                                       uint64_t timestamp);
/* One timecode sample. MP4_FAILED, writing nothing, without a described
 * timecode track. */
KVMP4_API int mp4_write_time_code(void* handle, uint32_t value);

/* ---- Queries and settings --------------------------------------------------
 * On MP4_INVALID_HANDLE the caller's out-record is left as it was. */

/* Average data rate of the track's samples in units of 1024 bytes per
 * second (0.0 without samples), stored in *bitrate: MP4_SUCCESS; -1.0 once
 * a failed close has discarded the tables. MP4_FAILED for a null bitrate.
 * Like the duration query, it can fix the duration counted for a track's
 * last sample (when its record gave no sampleDuration), so a query made
 * while recording can change the durations written into the file. */
KVMP4_API int mp4_get_video_bitrate(void* handle, double* bitrate);
KVMP4_API int mp4_get_audio_bitrate(void* handle, double* bitrate);
/* The size in bytes that the movie box would have now. Not a status: 0 on
 * failure (the recording holds no movie box), 2 (MP4_INVALID_HANDLE) for a
 * null or unknown handle. */
KVMP4_API uint32_t mp4_get_moov_size(void* handle);
/* The duration of the recording in milliseconds. Not a status: 0 on
 * failure (no open file), and 2 (MP4_INVALID_HANDLE) for a null or unknown
 * handle, which is also a real duration of 2 ms. */
KVMP4_API int64_t mp4_get_duration_ms(void* handle);
/* Copies the four safe-mode values into *param, whether or not safe mode
 * is on: MP4_SUCCESS; MP4_FAILED for a null param. */
KVMP4_API int mp4_get_safe_param(void* handle, SAFE_PARAM* param);
/* Takes the four values without checking them; they apply from the next
 * frame on, and a strategy other than 0, 1 or 2 makes the frame calls of a
 * safe-mode recording fail once the movie box has to move. MP4_SUCCESS;
 * MP4_FAILED for a null param (the values stay). */
KVMP4_API int mp4_set_safe_param(void* handle, const SAFE_PARAM* param);
/* Journal flush interval in video samples (900 at creation). The value is
 * compared as unsigned: below 10 it is refused with MP4_FAILED, anything
 * else (a negative value too, as a very large one) is taken: MP4_SUCCESS.
 * Both print a line on standard output. Without a journal it is stored and
 * has no effect. Whatever the interval, the journal also reaches its file
 * (behind the media bytes it describes) at the first call that comes once
 * its oldest unwritten packet is 250 ms old. */
KVMP4_API int mp4_repair_set_flush_interval(void* handle, int32_t interval);

/* ---- Repair ---------------------------------------------------------------
 * Rebuilds the movie box of a recording that was never closed from its
 * "<path>.info" journal; removeInfo deletes the journal after a success.
 * A movie box that safe mode left in the file and that describes more
 * samples than the journal is kept as it is. Each video sample the journal
 * places must hold NAL units behind 4-byte lengths that fill it exactly
 * (the first 64 are checked, then one in 1024 and the last 64): when they
 * stop matching after the first 64, the movie ends with the last video
 * sample that matches. MP4_SUCCESS or MP4_FAILED (never
 * MP4_INVALID_HANDLE): a null path, a path of more than 1018 wide
 * characters, (the _ex form) a path that is not valid UTF-8, files that
 * cannot be opened, a write that failed; refused with nothing touched while
 * a recording (or another repair) holds the files, and for a
 * journal too short or not matching the file (its first 64 video samples
 * included) or describing no complete sample of it. The journal stays
 * after a failure.
 * No handle and no lock of the recordings are involved. */
KVMP4_API int mp4_repair_file(const wchar_t* path, bool removeInfo);
/* path as UTF-8 */
KVMP4_API int mp4_repair_file_ex(const char* path, bool removeInfo);

/* ---- Second family: one fixed way of recording ----------------------------
 * Files are opened with the journal and the large-file form (flags 0x12).
 * The plain names take UTF-8 paths, the _ex names wide paths. Each function
 * calls one mp4_ function and returns its result, so the rules above hold;
 * the handles are those of the mp4_ family, which accepts them too. */

/* Codec numbers of the second family's records. They are not the numbers
 * of the first family's records: MP4_VIDEO_H264 (0) is no codec here. */
#define KV_VIDEO_H264 1
#define KV_VIDEO_HEVC 2
#define KV_AUDIO_AAC 1  /* sample rate, channels and object type given */
#define KV_AUDIO_ADTS 2 /* parameters from the first ADTS header */
#define KV_SUBTITLE_CEA608 1
#define KV_SUBTITLE_CEA708 2

typedef struct _KV_VIDEO_INFO {
    int32_t codec;      /* KV_VIDEO_* */
    uint32_t timescale; /* 0 means 1000 */
    uint16_t width;
    uint16_t height;
    VIDEO_CODEC_DATA codecData; /* KV_VIDEO_H264 reads sps and pps only */
} KV_VIDEO_INFO;

typedef struct _KV_AUDIO_INFO {
    int32_t codec;       /* KV_AUDIO_* */
    uint32_t timescale;  /* 0 means 1000 */
    uint16_t sampleRate; /* KV_AUDIO_AAC only */
    uint16_t channels;   /* KV_AUDIO_AAC only */
    uint8_t objectType;  /* KV_AUDIO_AAC only */
} KV_AUDIO_INFO;

typedef struct _KV_SUBTITLE_INFO {
    int32_t codec;      /* KV_SUBTITLE_* */
    uint32_t timescale; /* 0 means 1000 */
} KV_SUBTITLE_INFO;

/* The new handle, or null when the file cannot be created (the log says
 * why; no status is given). */
KVMP4_API void* kv_mp4_open(const char* path);
KVMP4_API void* kv_mp4_open_ex(const wchar_t* path);
KVMP4_API int kv_mp4_close(void* handle);
/* Results of the mp4_set_*_track function called, and 2 (the value of
 * MP4_INVALID_HANDLE) for a codec that is none of the KV_ numbers, without
 * a log line and without looking at the handle. A null record gives
 * MP4_FAILED. */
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

/*
 * kvmp4_record: records an H.264 or HEVC Annex B stream, and optionally an
 * AAC stream in ADTS frames, into an MP4 file (a QuickTime file when the
 * output path contains "mov") through the public kvmp4 interface.
 *
 * The video stream is split into access units at its access-unit delimiters
 * (H.264 NAL type 9, HEVC NAL type 35); every access unit becomes one sample.
 * Video and audio are interleaved by time, as a live recorder would hand them
 * over.
 */
/* getopt and its variables are POSIX, outside plain C99. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvmp4.h"

#define VIDEO_TIMESCALE 90000u

typedef struct {
    uint8_t* data;
    size_t size;
} Buffer;

typedef struct {
    size_t offset;
    size_t size;
} Unit;

typedef struct {
    Unit* items;
    size_t count;
    size_t capacity;
} UnitList;

static const char* g_program = "kvmp4_record";

static void usage(FILE* out)
{
    fprintf(out,
            "usage: %s [options] VIDEO OUTPUT\n"
            "  VIDEO   H.264 or HEVC Annex B stream with access-unit delimiters\n"
            "  OUTPUT  file to write (.mp4; a path containing \"mov\" gives a QuickTime file)\n"
            "options:\n"
            "  -a FILE   add AAC audio from an ADTS stream\n"
            "  -r RATE   video frame rate, e.g. 25 or 30000/1001 (default 25)\n"
            "  -c CODEC  h264 or hevc (default: detected from the stream)\n"
            "  -s        safe mode: keep a playable movie box in the file while recording\n"
            "  -j        journal the recording into OUTPUT.info (repairable after a crash)\n"
            "  -l        large file: 64-bit media data size and chunk offsets\n"
            "  -h        show this help (also --help)\n",
            g_program);
}

/* Why the library refused to create the recording. The status tells a path
 * that cannot be used; otherwise the output (and with -j its journal) is
 * opened for writing as the library would, without emptying it, for the
 * system's reason. A file that opens was refused by the library itself. */
static void report_creation_failure(const char* path, int journal, int rc)
{
    char info[4200];
    const char* files[2];
    int i;
    if (rc == MP4_FAILED) {
        fprintf(stderr, "%s: cannot create %s: the path is not valid UTF-8 or is too long\n", g_program, path);
        return;
    }
    snprintf(info, sizeof info, "%.4000s.info", path);
    files[0] = path;
    files[1] = info;
    for (i = 0; i < (journal ? 2 : 1); i++) {
        struct stat st;
        const int existed = stat(files[i], &st) == 0;
        const int fd = open(files[i], O_WRONLY | O_CREAT, 0666);
        if (fd < 0) {
            fprintf(stderr, "%s: cannot create %s: %s\n", g_program, files[i], strerror(errno));
            return;
        }
        close(fd);
        if (!existed)
            remove(files[i]);
    }
    fprintf(stderr,
            "%s: cannot create %s: refused by the library (held by another recording or a repair, or the "
            "header could not be written; see its log above)\n",
            g_program, path);
}

static int read_file(const char* path, Buffer* out)
{
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "%s: cannot open %s: %s\n", g_program, path, strerror(errno));
        return 0;
    }
    size_t capacity = 1 << 16;
    out->data = malloc(capacity);
    out->size = 0;
    while (out->data) {
        if (out->size == capacity) {
            uint8_t* grown = realloc(out->data, capacity * 2);
            if (!grown) {
                free(out->data);
                out->data = NULL;
                break;
            }
            out->data = grown;
            capacity *= 2;
        }
        const size_t n = fread(out->data + out->size, 1, capacity - out->size, f);
        if (n == 0)
            break;
        out->size += n;
    }
    const int failed = ferror(f) || !out->data;
    fclose(f);
    if (failed) {
        fprintf(stderr, "%s: cannot read %s\n", g_program, path);
        free(out->data);
        out->data = NULL;
        return 0;
    }
    return 1;
}

static int push_unit(UnitList* list, size_t offset, size_t size)
{
    if (list->count == list->capacity) {
        const size_t capacity = list->capacity ? list->capacity * 2 : 256;
        Unit* grown = realloc(list->items, capacity * sizeof *grown);
        if (!grown)
            return 0;
        list->items = grown;
        list->capacity = capacity;
    }
    list->items[list->count].offset = offset;
    list->items[list->count].size = size;
    list->count++;
    return 1;
}

static int nal_type(const uint8_t* nal, int hevc)
{
    return hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}

/* The next NAL unit at or after *pos: its payload (after the start code) and
 * length. Returns 0 when there is none. */
static int next_nal(const uint8_t* s, size_t size, size_t* pos, const uint8_t** nal, size_t* length)
{
    size_t i = *pos;
    while (i + 3 <= size && !(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1))
        i++;
    if (i + 3 > size)
        return 0;
    const size_t start = i + 3;
    size_t j = start;
    while (j + 3 <= size && !(s[j] == 0 && s[j + 1] == 0 && (s[j + 2] == 1 || s[j + 2] == 0)))
        j++;
    if (j + 3 > size)
        j = size;
    *nal = s + start;
    *length = j - start;
    *pos = j;
    return 1;
}

/* -1 when the first NAL unit of the stream is neither kind of delimiter. */
static int detect_hevc(const Buffer* s)
{
    size_t pos = 0;
    const uint8_t* nal;
    size_t length;
    if (!next_nal(s->data, s->size, &pos, &nal, &length) || length < 1)
        return -1;
    if ((nal[0] & 0x1F) == 9)
        return 0;
    if (length >= 2 && ((nal[0] >> 1) & 0x3F) == 35)
        return 1;
    return -1;
}

/* Access units: from one delimiter's start code (a leading zero byte
 * included) to the next. Bytes before the first delimiter join the first. */
static int split_access_units(const Buffer* s, int hevc, UnitList* units)
{
    const int aud = hevc ? 35 : 9;
    int found = 0;
    size_t begin = 0;
    for (size_t i = 0; i + 3 < s->size; i++) {
        if (s->data[i] != 0 || s->data[i + 1] != 0 || s->data[i + 2] != 1)
            continue;
        if (nal_type(s->data + i + 3, hevc) != aud)
            continue;
        const size_t start = i > 0 && s->data[i - 1] == 0 ? i - 1 : i;
        if (found) {
            if (!push_unit(units, begin, start - begin))
                return 0;
            begin = start;
        }
        found = 1;
    }
    return found && push_unit(units, begin, s->size - begin);
}

/* ---- Picture size from the sequence parameter set ----------------------- */

typedef struct {
    uint8_t* rbsp;
    size_t size;
    size_t bit;
    int overrun;
} BitReader;

static void bits_init(BitReader* r, const uint8_t* nal, size_t length)
{
    r->rbsp = malloc(length ? length : 1);
    r->size = 0;
    r->bit = 0;
    r->overrun = !r->rbsp;
    if (!r->rbsp)
        return;
    /* Drop the emulation-prevention bytes (00 00 03). */
    int zeros = 0;
    for (size_t i = 0; i < length; i++) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        r->rbsp[r->size++] = nal[i];
    }
}

static uint32_t bits_read(BitReader* r, int n)
{
    uint32_t v = 0;
    for (int k = 0; k < n; k++) {
        if (r->bit >= r->size * 8) {
            r->overrun = 1;
            return 0;
        }
        v = (v << 1) | ((r->rbsp[r->bit / 8] >> (7 - r->bit % 8)) & 1);
        r->bit++;
    }
    return v;
}

static uint32_t bits_ue(BitReader* r)
{
    int zeros = 0;
    while (!r->overrun && bits_read(r, 1) == 0)
        if (++zeros > 31) {
            r->overrun = 1;
            return 0;
        }
    return zeros ? ((1u << zeros) - 1) + bits_read(r, zeros) : 0;
}

static int32_t bits_se(BitReader* r)
{
    const uint32_t k = bits_ue(r);
    return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
}

static int h264_picture_size(const uint8_t* nal, size_t length, unsigned* width, unsigned* height)
{
    BitReader r;
    bits_init(&r, nal, length);
    bits_read(&r, 8); /* NAL header */
    const uint32_t profile = bits_read(&r, 8);
    bits_read(&r, 16); /* constraint flags, level */
    bits_ue(&r);       /* seq_parameter_set_id */
    uint32_t chroma = 1, separate = 0;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        chroma = bits_ue(&r);
        if (chroma == 3)
            separate = bits_read(&r, 1);
        bits_ue(&r);       /* bit_depth_luma_minus8 */
        bits_ue(&r);       /* bit_depth_chroma_minus8 */
        bits_read(&r, 1);  /* qpprime_y_zero_transform_bypass_flag */
        if (bits_read(&r, 1)) { /* seq_scaling_matrix_present_flag */
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.overrun; i++) {
                if (!bits_read(&r, 1))
                    continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && !r.overrun; j++) {
                    if (next != 0)
                        next = (last + bits_se(&r) + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    bits_ue(&r); /* log2_max_frame_num_minus4 */
    const uint32_t pocType = bits_ue(&r);
    if (pocType == 0) {
        bits_ue(&r);
    } else if (pocType == 1) {
        bits_read(&r, 1);
        bits_se(&r);
        bits_se(&r);
        const uint32_t cycle = bits_ue(&r);
        for (uint32_t i = 0; i < cycle && !r.overrun; i++)
            bits_se(&r);
    }
    bits_ue(&r);      /* max_num_ref_frames */
    bits_read(&r, 1); /* gaps_in_frame_num_value_allowed_flag */
    const uint32_t mbWidth = bits_ue(&r) + 1;
    const uint32_t mapHeight = bits_ue(&r) + 1;
    const uint32_t frameMbsOnly = bits_read(&r, 1);
    if (!frameMbsOnly)
        bits_read(&r, 1);
    bits_read(&r, 1); /* direct_8x8_inference_flag */
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (bits_read(&r, 1)) {
        cropLeft = bits_ue(&r);
        cropRight = bits_ue(&r);
        cropTop = bits_ue(&r);
        cropBottom = bits_ue(&r);
    }
    const int ok = !r.overrun;
    free(r.rbsp);
    if (!ok)
        return 0;
    uint32_t unitX = 1, unitY = 2 - frameMbsOnly;
    if (chroma != 0 && !separate) {
        unitX = chroma == 3 ? 1 : 2;
        unitY *= chroma == 1 ? 2 : 1;
    }
    const uint64_t w = (uint64_t)mbWidth * 16, h = (uint64_t)mapHeight * 16 * (2 - frameMbsOnly);
    const uint64_t cw = (uint64_t)unitX * (cropLeft + cropRight), ch = (uint64_t)unitY * (cropTop + cropBottom);
    if (cw >= w || ch >= h || w - cw > 0xFFFF || h - ch > 0xFFFF)
        return 0;
    *width = (unsigned)(w - cw);
    *height = (unsigned)(h - ch);
    return 1;
}

static int hevc_picture_size(const uint8_t* nal, size_t length, unsigned* width, unsigned* height)
{
    BitReader r;
    bits_init(&r, nal, length);
    bits_read(&r, 16); /* NAL header */
    bits_read(&r, 4);  /* sps_video_parameter_set_id */
    const uint32_t subLayers = bits_read(&r, 3);
    bits_read(&r, 1); /* sps_temporal_id_nesting_flag */
    /* profile_tier_level: the general profile (88 bits) and level (8). */
    bits_read(&r, 32);
    bits_read(&r, 32);
    bits_read(&r, 32);
    uint32_t profilePresent[8] = {0}, levelPresent[8] = {0};
    for (uint32_t i = 0; i < subLayers; i++) {
        profilePresent[i] = bits_read(&r, 1);
        levelPresent[i] = bits_read(&r, 1);
    }
    if (subLayers > 0)
        for (uint32_t i = subLayers; i < 8; i++)
            bits_read(&r, 2);
    for (uint32_t i = 0; i < subLayers; i++) {
        if (profilePresent[i]) {
            bits_read(&r, 32);
            bits_read(&r, 32);
            bits_read(&r, 24);
        }
        if (levelPresent[i])
            bits_read(&r, 8);
    }
    bits_ue(&r); /* sps_seq_parameter_set_id */
    const uint32_t chroma = bits_ue(&r);
    if (chroma == 3)
        bits_read(&r, 1);
    const uint32_t w = bits_ue(&r);
    const uint32_t h = bits_ue(&r);
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (bits_read(&r, 1)) {
        left = bits_ue(&r);
        right = bits_ue(&r);
        top = bits_ue(&r);
        bottom = bits_ue(&r);
    }
    const int ok = !r.overrun;
    free(r.rbsp);
    if (!ok)
        return 0;
    const uint64_t unitX = chroma == 1 || chroma == 2 ? 2 : 1, unitY = chroma == 1 ? 2 : 1;
    const uint64_t cw = unitX * ((uint64_t)left + right), ch = unitY * ((uint64_t)top + bottom);
    if (cw >= w || ch >= h || w - cw > 0xFFFF || h - ch > 0xFFFF)
        return 0;
    *width = (unsigned)(w - cw);
    *height = (unsigned)(h - ch);
    return 1;
}

/* ---- ADTS ---------------------------------------------------------------- */

static const unsigned kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};

/* Whole ADTS frames; stops at the first byte that does not begin one. */
static void split_adts(const Buffer* s, UnitList* frames, unsigned* rate)
{
    size_t pos = 0;
    while (pos + 7 <= s->size && s->data[pos] == 0xFF && (s->data[pos + 1] & 0xF0) == 0xF0) {
        const uint8_t* h = s->data + pos;
        const size_t length = ((size_t)(h[3] & 3) << 11) | ((size_t)h[4] << 3) | (h[5] >> 5);
        if (length < 7 || pos + length > s->size)
            break;
        if (frames->count == 0) {
            const unsigned index = (h[2] >> 2) & 0x0F;
            *rate = index < 13 ? kAdtsRates[index] : 0;
        }
        if (!push_unit(frames, pos, length))
            break;
        pos += length;
    }
    if (pos < s->size)
        fprintf(stderr, "%s: warning: audio stream ends with %zu bytes that are no ADTS frame\n",
                g_program, s->size - pos);
}

/* ---- Recording --------------------------------------------------------- */

static int parse_rate(const char* text, uint64_t* num, uint64_t* den)
{
    char* end;
    errno = 0;
    const unsigned long long n = strtoull(text, &end, 10);
    unsigned long long d = 1;
    if (errno || end == text)
        return 0;
    if (*end == '/') {
        const char* dtext = end + 1;
        d = strtoull(dtext, &end, 10);
        if (errno || end == dtext)
            return 0;
    }
    if (*end != '\0' || n == 0 || d == 0 || n > 1000000 || d > 1000000)
        return 0;
    *num = n;
    *den = d;
    return 1;
}

int main(int argc, char** argv)
{
    const char* audioPath = NULL;
    uint64_t rateNum = 25, rateDen = 1;
    int codec = -1;
    uint8_t flags = 0;
    int opt;
    for (opt = 1; opt < argc && strcmp(argv[opt], "--") != 0; opt++) {
        if (strcmp(argv[opt], "--help") == 0) {
            usage(stdout);
            return 0;
        }
    }
    while ((opt = getopt(argc, argv, "a:r:c:sjlh")) != -1) {
        switch (opt) {
        case 'a':
            audioPath = optarg;
            break;
        case 'r':
            if (!parse_rate(optarg, &rateNum, &rateDen)) {
                fprintf(stderr, "%s: bad frame rate '%s'\n", g_program, optarg);
                return 2;
            }
            break;
        case 'c':
            if (strcmp(optarg, "h264") == 0) {
                codec = MP4_VIDEO_H264;
            } else if (strcmp(optarg, "hevc") == 0) {
                codec = MP4_VIDEO_HEVC;
            } else {
                fprintf(stderr, "%s: unknown codec '%s' (h264 or hevc)\n", g_program, optarg);
                return 2;
            }
            break;
        case 's':
            flags |= MP4_FLAG_SAFE_MODE;
            break;
        case 'j':
            flags |= MP4_FLAG_INFO_FILE;
            break;
        case 'l':
            flags |= MP4_FLAG_LARGE_FILE;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    if (argc - optind != 2) {
        usage(stderr);
        return 2;
    }
    const char* videoPath = argv[optind];
    const char* outPath = argv[optind + 1];

    Buffer video = {0}, audio = {0};
    UnitList units = {0}, audioFrames = {0};
    unsigned audioRate = 0;
    size_t v = 0, a = 0; /* frames handed over */
    int status = 1;
    void* handle = NULL;

    if (!read_file(videoPath, &video))
        goto done;
    if (codec < 0) {
        codec = detect_hevc(&video);
        if (codec < 0) {
            fprintf(stderr, "%s: %s does not begin with an access-unit delimiter; give -c h264 or -c hevc\n",
                    g_program, videoPath);
            goto done;
        }
        codec = codec ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
    }
    const int hevc = codec == MP4_VIDEO_HEVC;
    if (!split_access_units(&video, hevc, &units)) {
        fprintf(stderr, "%s: no %s access-unit delimiters found in %s\n", g_program, hevc ? "HEVC" : "H.264",
                videoPath);
        goto done;
    }
    if (audioPath) {
        if (!read_file(audioPath, &audio))
            goto done;
        split_adts(&audio, &audioFrames, &audioRate);
        if (audioFrames.count == 0 || audioRate == 0) {
            fprintf(stderr, "%s: no usable ADTS frames in %s\n", g_program, audioPath);
            goto done;
        }
    }

    /* The picture size from the first sequence parameter set. */
    unsigned width = 0, height = 0;
    {
        size_t pos = 0;
        const uint8_t* nal;
        size_t length;
        while (next_nal(video.data, video.size, &pos, &nal, &length)) {
            if (length < 2 || nal_type(nal, hevc) != (hevc ? 33 : 7))
                continue;
            if (!(hevc ? hevc_picture_size(nal, length, &width, &height)
                       : h264_picture_size(nal, length, &width, &height)))
                fprintf(stderr, "%s: warning: cannot read the picture size from the SPS\n", g_program);
            break;
        }
    }

    int rc = mp4_create_file_ex(outPath, flags, &handle);
    if (rc != MP4_SUCCESS) {
        report_creation_failure(outPath, (flags & MP4_FLAG_INFO_FILE) != 0, rc);
        handle = NULL;
        goto done;
    }

    /* The parameter sets are left to the library, which takes them from the
     * first access unit that carries them. */
    const uint64_t frameTicks = (VIDEO_TIMESCALE * rateDen + rateNum / 2) / rateNum;
    VIDEO_TRACK_INFO videoInfo;
    memset(&videoInfo, 0, sizeof videoInfo);
    videoInfo.timescale = VIDEO_TIMESCALE;
    videoInfo.sampleDuration = frameTicks;
    videoInfo.codec = (uint32_t)codec;
    videoInfo.width = (uint16_t)width;
    videoInfo.height = (uint16_t)height;
    rc = mp4_set_video_track(handle, &videoInfo);
    if (rc != MP4_SUCCESS) {
        fprintf(stderr, "%s: video track refused (status %d)\n", g_program, rc);
        goto close;
    }
    if (audioFrames.count) {
        AUDIO_TRACK_INFO audioInfo;
        memset(&audioInfo, 0, sizeof audioInfo);
        audioInfo.timescale = audioRate;
        audioInfo.sampleDuration = 1024;
        audioInfo.codec = MP4_AUDIO_ADTS; /* rate, channels and profile come from the first header */
        rc = mp4_set_audio_track(handle, &audioInfo);
        if (rc != MP4_SUCCESS) {
            fprintf(stderr, "%s: audio track refused (status %d)\n", g_program, rc);
            goto close;
        }
    }

    /* Interleave by time: the next frame is the one that starts first. */
    while (v < units.count || a < audioFrames.count) {
        /* Compare v * den / num with a * 1024 / rate without rounding. */
        const int takeVideo =
            a >= audioFrames.count ||
            (v < units.count && (uint64_t)v * rateDen * audioRate <= (uint64_t)a * 1024 * rateNum);
        if (takeVideo) {
            const uint64_t ts = (VIDEO_TIMESCALE * rateDen * v + rateNum / 2) / rateNum;
            rc = mp4_write_video_frame(handle, video.data + units.items[v].offset, (uint32_t)units.items[v].size, ts);
            if (rc != MP4_SUCCESS) {
                fprintf(stderr, "%s: video frame %zu refused (status %d)\n", g_program, v, rc);
                goto close;
            }
            v++;
        } else {
            rc = mp4_write_audio_frame(handle, audio.data + audioFrames.items[a].offset,
                                       (uint32_t)audioFrames.items[a].size, (uint64_t)a * 1024);
            if (rc != MP4_SUCCESS) {
                fprintf(stderr, "%s: audio frame %zu refused (status %d)\n", g_program, a, rc);
                goto close;
            }
            a++;
        }
    }
    status = 0;

close:
    {
        const int64_t duration = mp4_get_duration_ms(handle);
        rc = mp4_close_file(handle);
        if (rc != MP4_SUCCESS) {
            fprintf(stderr, "%s: closing %s failed (status %d)\n", g_program, outPath, rc);
            status = 1;
        } else {
            printf("%s: %zu video and %zu audio frames, %lld ms, written to %s\n", g_program, v, a,
                   (long long)duration, outPath);
        }
    }

done:
    free(units.items);
    free(audioFrames.items);
    free(video.data);
    free(audio.data);
    return status;
}

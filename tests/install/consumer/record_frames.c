/*
 * A program outside the kvmp4 tree: records the first access units of an
 * H.264 Annex B stream (one per access-unit delimiter) through both export
 * families and checks every status code.
 *
 *   record_frames STREAM.264 OUT_DIR
 *
 * Writes OUT_DIR/frames.mp4 and OUT_DIR/frames_kv.mp4, prints one line per
 * file, and exits with 0 only when every call gave the expected status.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kvmp4.h>

#define FRAMES 10
#define TIMESCALE 90000u
#define FRAME_TICKS 3600u /* 25 fps */

static int g_failures = 0;

static void expect(int got, int want, const char* what)
{
    if (got != want) {
        fprintf(stderr, "record_frames: %s gave %d, expected %d\n", what, got, want);
        g_failures++;
    }
}

/* Offsets of the first FRAMES + 1 access-unit delimiters (H.264 NAL type 9
 * behind a three-byte start code); the stream's end closes the last unit. */
static size_t find_units(const uint8_t* s, size_t size, size_t* starts)
{
    size_t count = 0;
    size_t i;
    for (i = 0; i + 3 < size && count <= FRAMES; i++) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 9)
            starts[count++] = i;
    }
    if (count <= FRAMES)
        starts[count] = size;
    return count > FRAMES ? FRAMES : count;
}

static int exists(const char* path)
{
    FILE* f = fopen(path, "rb");
    if (f)
        fclose(f);
    return f != NULL;
}

static void record_mp4(const uint8_t* s, const size_t* starts, size_t units, const char* path)
{
    void* handle = NULL;
    VIDEO_TRACK_INFO video;
    size_t i;
    memset(&video, 0, sizeof video);
    video.timescale = TIMESCALE;
    video.codec = MP4_VIDEO_H264;
    video.width = 320;
    video.height = 240;

    expect(mp4_create_file_ex(path, MP4_FLAG_INFO_FILE, &handle), MP4_SUCCESS, "mp4_create_file_ex");
    expect(mp4_set_video_track(handle, &video), MP4_SUCCESS, "mp4_set_video_track");
    expect(mp4_set_metadata(handle, "title", "consumer"), MP4_SUCCESS, "mp4_set_metadata");
    for (i = 0; i < units; i++)
        expect(mp4_write_video_frame(handle, s + starts[i], (uint32_t)(starts[i + 1] - starts[i]),
                                     i * FRAME_TICKS),
               MP4_SUCCESS, "mp4_write_video_frame");
    expect(mp4_get_duration_ms(handle) > 0, 1, "mp4_get_duration_ms > 0");
    expect(mp4_close_file(handle), MP4_SUCCESS, "mp4_close_file");
    expect(mp4_close_file(handle), MP4_INVALID_HANDLE, "second mp4_close_file");
    expect(mp4_close_file(NULL), MP4_INVALID_HANDLE, "mp4_close_file(NULL)");
}

static void record_kv(const uint8_t* s, const size_t* starts, size_t units, const char* path)
{
    KV_VIDEO_INFO video;
    size_t i;
    void* handle = kv_mp4_open(path);
    expect(handle != NULL, 1, "kv_mp4_open");
    memset(&video, 0, sizeof video);
    video.timescale = TIMESCALE;
    video.width = 320;
    video.height = 240;
    /* The first family's number is refused here. */
    video.codec = MP4_VIDEO_H264;
    expect(kv_mp4_set_video(handle, &video), MP4_INVALID_HANDLE, "kv_mp4_set_video(MP4_VIDEO_H264)");
    video.codec = KV_VIDEO_H264;
    expect(kv_mp4_set_video(handle, &video), MP4_SUCCESS, "kv_mp4_set_video(KV_VIDEO_H264)");
    for (i = 0; i < units; i++)
        expect(kv_mp4_write_video(handle, s + starts[i], (uint32_t)(starts[i + 1] - starts[i]),
                                  i * FRAME_TICKS),
               MP4_SUCCESS, "kv_mp4_write_video");
    expect(kv_mp4_close(handle), MP4_SUCCESS, "kv_mp4_close");
}

int main(int argc, char** argv)
{
    static uint8_t stream[1 << 20];
    size_t starts[FRAMES + 1];
    char mp4[4096], kv[4096], journal[4200];
    size_t size, units;
    FILE* f;

    if (argc != 3) {
        fprintf(stderr, "usage: record_frames STREAM.264 OUT_DIR\n");
        return 2;
    }
    f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "record_frames: cannot open %s\n", argv[1]);
        return 2;
    }
    size = fread(stream, 1, sizeof stream, f);
    fclose(f);
    units = find_units(stream, size, starts);
    expect((int)units, FRAMES, "access units found");

    sprintf(mp4, "%.4000s/frames.mp4", argv[2]);
    sprintf(kv, "%.4000s/frames_kv.mp4", argv[2]);
    record_mp4(stream, starts, units, mp4);
    record_kv(stream, starts, units, kv);
    sprintf(journal, "%s.info", kv);
    expect(exists(mp4), 1, "frames.mp4 written");
    expect(exists(journal), 0, "journal left behind");

    printf("kvmp4 %d.%d.%d: recorded %u frames into %s and %s\n", KVMP4_VERSION_MAJOR, KVMP4_VERSION_MINOR,
           KVMP4_VERSION_PATCH, (unsigned)units, mp4, kv);
    return g_failures == 0 ? 0 : 1;
}

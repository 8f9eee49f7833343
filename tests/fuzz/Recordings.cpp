/*
 * Records four short files with different flags and tracks, and copies each one with its .info
 * file before the close, as a recording cut off midway would leave them. Record takes a Recorder
 * through creation, settings, track set-up and interleaved frames, in that order. RepairImages
 * runs it once for each kind and keeps the snapshots for the rest of the process. A failing
 * library call aborts.
 */
#include "Recordings.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

void Require(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "recording the repair images: %s failed\n", what);
        abort();
    }
}

struct Recorder
{
    void* handle = nullptr;
    const Fixtures& fx = GetFixtures();
    uint64_t videoTime = 0, audioTime = 0;

    void Video(const Bytes& unit)
    {
        Require(mp4_write_video_frame(handle, unit.data(), uint32_t(unit.size()), videoTime) == MP4_SUCCESS,
                "a video frame");
        // Moves on after the write, so videoTime is then the end of the frame: captions written
        // after the first frame carry 40, not 0.
        videoTime += 40;
    }

    // Audio frames (21 ms each) up to the video time.
    void AudioUpToVideo(bool raw)
    {
        while (audioTime < videoTime) {
            // The size of adts serves for raw as well, because SplitAdts fills the two lists in
            // pairs.
            const Bytes& frame = (raw ? fx.raw : fx.adts)[(audioTime / 21) % fx.adts.size()];
            Require(mp4_write_audio_frame(handle, frame.data(), uint32_t(frame.size()), audioTime) == MP4_SUCCESS,
                    "an audio frame");
            audioTime += 21;
        }
    }
};

// Kind 0 is H.264 with ADTS audio, and kind 2 adds safe mode to that. Kind 1 is a large HEVC file
// with raw AAC, CEA-608 captions and timecode. Kind 3 is H.264 with parameter sets given up front,
// raw AAC, metadata and CEA-708 captions.
Snapshot Record(int kind)
{
    // The kinds share one path, so they must be recorded one after another.
    const std::string path = ScratchDir() + "/image.mp4";
    const uint8_t flags[4] = {MP4_FLAG_INFO_FILE, MP4_FLAG_INFO_FILE | MP4_FLAG_LARGE_FILE,
                              MP4_FLAG_INFO_FILE | MP4_FLAG_SAFE_MODE, MP4_FLAG_INFO_FILE | MP4_FLAG_VERSION1};
    Recorder r;
    Require(mp4_create_file_ex(path.c_str(), flags[kind], &r.handle) == MP4_SUCCESS, "creation");
    Require(mp4_repair_set_flush_interval(r.handle, 10) == MP4_SUCCESS, "the flush interval");
    const bool hevc = kind == 1;
    const bool rawAudio = kind == 1 || kind == 3;
    if (kind == 2) {
        const SAFE_PARAM steps = {0, 4096, 4096, 0};
        Require(mp4_set_safe_param(r.handle, &steps) == MP4_SUCCESS, "the safe parameters");
    }

    VIDEO_TRACK_INFO video{};
    video.codec = hevc ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
    video.width = 320;
    video.height = 240;
    if (kind == 3) {
        video.codecData = {r.fx.h264Sps.data(), int16_t(r.fx.h264Sps.size()), r.fx.h264Pps.data(),
                           int16_t(r.fx.h264Pps.size()), nullptr, 0};
        Require(mp4_set_metadata(r.handle, "com.example.title", "image") == MP4_SUCCESS, "metadata");
    }
    Require(mp4_set_video_track(r.handle, &video) == MP4_SUCCESS, "the video track");
    AUDIO_TRACK_INFO audio{};
    if (rawAudio)
        audio = {48000, 0, MP4_AUDIO_AAC, 48000, 2, 2};
    else
        audio.codec = MP4_AUDIO_ADTS;
    Require(mp4_set_audio_track(r.handle, &audio) == MP4_SUCCESS, "the audio track");
    if (kind == 1 || kind == 3) {
        const SUBTITLE_TRACK_INFO captions = {kind == 1 ? MP4_SUBTITLE_CEA608 : MP4_SUBTITLE_CEA708, 1000};
        Require(mp4_set_subtitle_track(r.handle, &captions) == MP4_SUCCESS, "the caption track");
    }
    if (kind == 1) {
        const TIMECODE_TRACK_INFO timecode = {25, 1, 25, 0};
        Require(mp4_set_time_code_track(r.handle, &timecode) == MP4_SUCCESS, "the timecode track");
    }

    // The stream must hold at least 31 access units: indexes 0 to 29 in the loop and 30 after it
    // are not wrapped.
    const std::vector<Bytes>& units = hevc ? r.fx.hevc : r.fx.h264;
    for (unsigned i = 0; i < 30; ++i) {
        r.Video(units[i]);
        r.AudioUpToVideo(rawAudio);
        if (kind == 1) {
            static const uint8_t kPairs[4] = {0x94, 0x20, 0x94, 0x2c};
            Require(mp4_write_subtitle_frame(r.handle, kPairs, 4, r.videoTime) == MP4_SUCCESS, "a caption");
            Require(mp4_write_time_code(r.handle, i) == MP4_SUCCESS, "a timecode");
        } else if (kind == 3 && i % 5 == 0) {
            static const uint8_t kCcData[6] = {0xFC, 0x94, 0x20, 0xFD, 0x80, 0x80};
            Require(mp4_write_subtitle_frame(r.handle, kCcData, 6, r.videoTime) == MP4_SUCCESS, "a caption");
        }
    }
    // Written after the flush at the thirtieth video sample: held in memory.
    r.Video(units[30]);
    // Has to come before the close, which would finish the file and leave nothing to repair.
    Snapshot snapshot = TakeSnapshot(path);
    Require(mp4_close_file(r.handle) == MP4_SUCCESS, "the close");
    remove(path.c_str());
    return snapshot;
}

}  // namespace

Snapshot TakeSnapshot(const std::string& path)
{
    return Snapshot{ReadFileBytes(path), ReadFileBytes(path + ".info")};
}

const std::vector<Snapshot>& RepairImages()
{
    // The position in the list is the kind passed to Record.
    static const std::vector<Snapshot> images = [] {
        std::vector<Snapshot> all;
        for (int kind = 0; kind < 4; ++kind)
            all.push_back(Record(kind));
        return all;
    }();
    return images;
}

}  // namespace fuzz

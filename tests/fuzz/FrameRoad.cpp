/*
 * Turns fuzzed bytes into library calls on one open recording. PlayRoad reads an operation byte,
 * and the case it selects reads its own fields from the same Input, so a field consumed shifts
 * what later operations see. Road holds the state that links the calls: the codec chosen last,
 * separate clocks for video, audio and subtitles, the frame budget and the set-up counts. Library
 * results are not looked at, so a refused call still moves its clock and uses up budget.
 */
#include "FrameRoad.h"

#include <string>

namespace fuzz {

namespace {

// Indexed by bits 2 and 3 of a set-up's first byte: 0x0B gives (0x0B >> 2) & 3 = 2, so 48000.
// Index 0 passes a timescale of zero to the library.
const uint32_t kTimescales[4] = {0, 90000, 48000, 25};

struct Road
{
    void* handle;
    Input& in;
    const Fixtures& fx = GetFixtures();
    // Follows the last SetVideo even if the library refused that set-up; Unit chooses its stream
    // by it.
    bool hevc = false;
    // These clocks never run backwards here, but a step byte of 0 gives two frames the same time.
    uint64_t videoTime = 0, audioTime = 0, subtitleTime = 0;
    unsigned frames = 0;          // frame calls made
    unsigned setUps[4] = {};      // set-up calls by kind (video, audio, captions, timecode)

    bool Spent() const { return frames >= kRoadFrameLimit; }

    void SetVideo()
    {
        ++setUps[0];
        const uint8_t a = in.U8();
        VIDEO_TRACK_INFO info{};
        hevc = a & 1;
        info.codec = hevc ? MP4_VIDEO_HEVC : MP4_VIDEO_H264;
        info.timescale = kTimescales[(a >> 2) & 3];
        info.width = in.U16();
        info.height = in.U16();
        // The pointers lead into the fixtures, which live until the process ends. Without this bit
        // codecData stays all zero.
        if (a & 2) {
            const Bytes& sps = hevc ? fx.hevcSps : fx.h264Sps;
            const Bytes& pps = hevc ? fx.hevcPps : fx.h264Pps;
            info.codecData.sps = sps.data();
            info.codecData.spsLength = int16_t(sps.size());
            info.codecData.pps = pps.data();
            info.codecData.ppsLength = int16_t(pps.size());
            if (hevc) {
                info.codecData.vps = fx.hevcVps.data();
                info.codecData.vpsLength = int16_t(fx.hevcVps.size());
            }
        }
        mp4_set_video_track(handle, &info);
    }

    void SetAudio()
    {
        ++setUps[1];
        const uint8_t a = in.U8();
        AUDIO_TRACK_INFO info{};
        info.timescale = kTimescales[(a >> 2) & 3];
        if (a & 1) {
            info.codec = MP4_AUDIO_ADTS;
        } else {
            info.codec = MP4_AUDIO_AAC;
            info.sampleRate = in.U16();
            info.channels = in.U8();
            info.objectType = in.U8();
        }
        mp4_set_audio_track(handle, &info);
    }

    void SetSubtitle()
    {
        ++setUps[2];
        const uint8_t a = in.U8();
        SUBTITLE_TRACK_INFO info{};
        // The bits overlap with the timescale's: a = 5 gives codec 2 and a = 6 gives codec 6, both
        // with timescale 90000.
        info.codec = (a & 2) ? int32_t(a) : 1 + (a & 1);
        info.timescale = kTimescales[(a >> 2) & 3];
        mp4_set_subtitle_track(handle, &info);
    }

    void SetTimeCode()
    {
        ++setUps[3];
        TIMECODE_TRACK_INFO info{};
        info.timescale = in.U16();
        info.frameDuration = in.U8();
        info.numberOfFrames = in.U8();
        info.flags = in.U8();
        mp4_set_time_code_track(handle, &info);
    }

    void Metadata()
    {
        const int32_t type = in.U8();
        size_t keyLength = 0;
        const uint8_t* key = in.Take(in.U8(), &keyLength);
        const uint8_t valueField = in.U8();
        size_t valueLength = 0;
        // A length of 255 means no value (null), while a length of 0 gives an empty string that is
        // not null.
        const uint8_t* value = valueField == 255 ? nullptr : in.Take(valueField, &valueLength);
        const bool withNamespace = in.U8() & 1;
        // The copies add the terminator that the input bytes lack. A zero byte inside the value
        // still counts in valueLength.
        const std::string keyText(reinterpret_cast<const char*>(key), keyLength);
        const std::string valueText(value ? reinterpret_cast<const char*>(value) : "", valueLength);
        mp4_set_metadata_ex(handle, keyText.c_str(), value ? valueText.c_str() : nullptr, uint32_t(valueLength),
                            type, withNamespace ? "mdta" : nullptr);
    }

    void Video(const uint8_t* data, size_t size)
    {
        ++frames;
        mp4_write_video_frame(handle, data, uint32_t(size), videoTime);
        videoTime += in.U8();
    }

    void Audio(const uint8_t* data, size_t size)
    {
        ++frames;
        mp4_write_audio_frame(handle, data, uint32_t(size), audioTime);
        audioTime += in.U8();
    }

    // The index wraps round the list. The modulo never divides by zero, because GetFixtures has
    // already taken at(0) of both lists.
    const Bytes& Unit(size_t index) const
    {
        const std::vector<Bytes>& units = hevc ? fx.hevc : fx.h264;
        return units[index % units.size()];
    }

    void Run()
    {
        // 25 fps video against 48 kHz audio of 1024 samples a frame, in
        // milliseconds (audio frames of 21 ms).
        const unsigned count = in.U8() % 64;
        // From clocks at 0, the first unit moves video to 40 and audio follows at 0 and 21, ending
        // at 42; the second moves video to 80 and audio follows at 42 and 63. If earlier
        // operations left audio far behind, the inner loop catches up until the budget is spent.
        for (unsigned i = 0; i < count && !Spent(); ++i) {
            ++frames;
            const Bytes& unit = Unit(i);
            mp4_write_video_frame(handle, unit.data(), uint32_t(unit.size()), videoTime);
            videoTime += 40;
            while (audioTime < videoTime && !Spent()) {
                ++frames;
                const Bytes& frame = fx.adts[(audioTime / 21) % fx.adts.size()];
                mp4_write_audio_frame(handle, frame.data(), uint32_t(frame.size()), audioTime);
                audioTime += 21;
            }
        }
    }

    void Queries()
    {
        double rate = 0;
        mp4_get_duration_ms(handle);
        mp4_get_moov_size(handle);
        mp4_get_video_bitrate(handle, &rate);
        mp4_get_audio_bitrate(handle, &rate);
    }
};

}  // namespace

RoadSummary PlayRoad(void* handle, Input& in, void (*onMark)(void* context), void* context)
{
    Road road{handle, in};
    const Fixtures& fx = road.fx;
    size_t length = 0;
    // Set-ups, metadata and queries cost no budget, but each turn takes at least one byte, so the
    // loop ends with the input at the latest.
    while (!in.Empty() && !road.Spent()) {
        switch (in.U8() % kOpCount) {
        case kSetVideo: road.SetVideo(); break;
        case kSetAudio: road.SetAudio(); break;
        case kSetSubtitle: road.SetSubtitle(); break;
        case kSetTimeCode: road.SetTimeCode(); break;
        case kMetadata: road.Metadata(); break;
        case kVideoFixture: {
            const Bytes& unit = road.Unit(in.U8());
            road.Video(unit.data(), unit.size());
            break;
        }
        case kVideoBytes: {
            const uint8_t* data = in.Take(in.U16(), &length);
            road.Video(data, length);
            break;
        }
        case kAudioAdts: {
            const Bytes& frame = fx.adts[in.U8() % fx.adts.size()];
            road.Audio(frame.data(), frame.size());
            break;
        }
        case kAudioRaw: {
            const Bytes& frame = fx.raw[in.U8() % fx.raw.size()];
            road.Audio(frame.data(), frame.size());
            break;
        }
        case kAudioBytes: {
            const uint8_t* data = in.Take(in.U16(), &length);
            road.Audio(data, length);
            break;
        }
        case kSubtitle: {
            const uint8_t* data = in.Take(in.U8(), &length);
            ++road.frames;
            mp4_write_subtitle_frame(handle, data, uint32_t(length), road.subtitleTime);
            road.subtitleTime += in.U8();
            break;
        }
        case kTimeCode:
            ++road.frames;
            // Timecodes carry no time of their own, so no clock moves.
            mp4_write_time_code(handle, in.U32());
            break;
        case kQueries: road.Queries(); break;
        case kRun: road.Run(); break;
        case kMark:
            if (onMark)
                onMark(context);
            break;
        }
    }
    RoadSummary summary;
    for (unsigned count : road.setUps)
        summary.repeatedSetUp = summary.repeatedSetUp || count > 1;
    return summary;
}

}  // namespace fuzz

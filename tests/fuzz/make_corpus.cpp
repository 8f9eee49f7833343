// Writes the seed corpora of the fuzz targets into <dir>/<target>/: roads
// that record the fixtures, the journals of the repair images, and the
// inputs that once broke the tables (a frame before its track's set-up, a
// journal sample before its track's record, a journal with a wrong media
// data header). Usage: fuzz_make_corpus <dir>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "FrameRoad.h"
#include "FuzzSupport.h"
#include "Recordings.h"

using fuzz::Bytes;

namespace {

// Builds fuzz inputs as byte strings with Writer, whose calls append and chain, and saves each one
// to its own file. No road is played here, so a field written in the wrong order or width gives no
// error, just a seed that the target reads as something else. Roads() holds the call sequences
// shared by three targets, and RoadCorpora() puts each target's leading bytes in front of them.
// HevcCorpus() and RepairCorpus() start from real parameter sets and journals and shorten or alter
// some. The shared state is g_dir, which main() must set before the first Save().
std::string g_dir;

// An input in the byte layout of FrameRoad.h (and of the other targets).
struct Writer
{
    Bytes b;

    // Keeps the low 8 bits of v, so a larger value is cut without notice. Returning *this lets a
    // whole seed be one expression; taking .b at its end copies the bytes out before the temporary
    // Writer is gone.
    Writer& U8(unsigned v) { b.push_back(uint8_t(v)); return *this; }
    // High byte first: 640 is 0x0280 and becomes 02 80. The wider writers split into halves the
    // same way, so they are big-endian too.
    Writer& U16(unsigned v) { return U8(v >> 8).U8(v); }
    Writer& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
    Writer& U64(uint64_t v) { return U32(uint32_t(v >> 32)).U32(uint32_t(v)); }
    Writer& Raw(const Bytes& bytes) { b.insert(b.end(), bytes.begin(), bytes.end()); return *this; }

    // Road calls.
    Writer& Video(unsigned a, unsigned w = 320, unsigned h = 240) { return U8(fuzz::kSetVideo).U8(a).U16(w).U16(h); }
    Writer& Adts() { return U8(fuzz::kSetAudio).U8(1); }
    Writer& Aac(unsigned rate = 48000, unsigned channels = 2) { return U8(fuzz::kSetAudio).U8(8).U16(rate).U8(channels).U8(2); }
    Writer& Captions(unsigned a) { return U8(fuzz::kSetSubtitle).U8(a); }
    Writer& TimeCodeTrack() { return U8(fuzz::kSetTimeCode).U16(25).U8(1).U8(25).U8(0); }
    // Key and value each follow a one-byte length, so neither may exceed 255 bytes: a longer one
    // would be written whole behind a truncated length, and its tail would be read as further
    // calls.
    Writer& Meta(unsigned type, const std::string& key, const std::string& value)
    {
        U8(fuzz::kMetadata).U8(type).U8(unsigned(key.size()));
        b.insert(b.end(), key.begin(), key.end());
        U8(unsigned(value.size()));
        b.insert(b.end(), value.begin(), value.end());
        return U8(0);
    }
    Writer& Unit(unsigned index) { return U8(fuzz::kVideoFixture).U8(index).U8(40); }
    Writer& AdtsFrame(unsigned index) { return U8(fuzz::kAudioAdts).U8(index).U8(21); }
    Writer& RawFrame(unsigned index) { return U8(fuzz::kAudioRaw).U8(index).U8(21); }
    // The length has one byte here, against two in VideoBytes() and AudioBytes(). A 4-byte packet
    // makes a 7-byte call: call code, length, packet, closing byte.
    Writer& Caption(const Bytes& packet) { return U8(fuzz::kSubtitle).U8(unsigned(packet.size())).Raw(packet).U8(40); }
    Writer& TimeCode(uint32_t value) { return U8(fuzz::kTimeCode).U32(value); }
    Writer& Run(unsigned count) { return U8(fuzz::kRun).U8(count); }
    Writer& Mark() { return U8(fuzz::kMark); }
    Writer& Queries() { return U8(fuzz::kQueries); }
    // The frame must be shorter than 65536 bytes for its u16 length to hold.
    Writer& VideoBytes(const Bytes& frame) { return U8(fuzz::kVideoBytes).U16(unsigned(frame.size())).Raw(frame).U8(40); }
    Writer& AudioBytes(const Bytes& frame) { return U8(fuzz::kAudioBytes).U16(unsigned(frame.size())).Raw(frame).U8(21); }
};

void Save(const char* target, const char* name, const Bytes& bytes)
{
    const std::string dir = g_dir + "/" + target;
    // The result is ignored because the directory exists from the second seed of a target on; a
    // real failure shows when the file below cannot be written.
    mkdir(dir.c_str(), 0755);
    if (!fuzz::WriteFileBytes(dir + "/" + name, bytes.data(), bytes.size())) {
        fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name);
        exit(1);
    }
}

// Sent in the roads that set up captions with Captions(0); kCcData goes with Captions(1).
const Bytes kPairs = {0x94, 0x20, 0x94, 0x2c};
const Bytes kCcData = {0xFC, 0x94, 0x20, 0xFD, 0x80, 0x80};

// Roads shared by frame_road, safe_mode and journal_diff, after their
// leading bytes.
struct NamedRoad
{
    const char* name;
    Bytes road;
};

// The roads carry no leading bytes, since those differ by target. Where a road has a Mark(),
// journal_diff takes its copy there; without one it copies at the end of the road.
std::vector<NamedRoad> Roads()
{
    const fuzz::Fixtures& fx = fuzz::GetFixtures();
    std::vector<NamedRoad> roads;
    roads.push_back({"h264_adts", Writer().Video(0).Adts().Run(40).b});
    roads.push_back({"hevc_given_aac", Writer().Video(3).Aac().Run(20).RawFrame(3).Unit(20).b});
    roads.push_back({"all_tracks", Writer()
                                       .Meta(1, "title", "road")
                                       .Video(2)
                                       .Aac(44100, 1)
                                       .Captions(0)
                                       .TimeCodeTrack()
                                       .Meta(21, "com.example.count", "1234")
                                       .Run(10)
                                       .Caption(kPairs)
                                       .TimeCode(1)
                                       .Unit(10)
                                       .RawFrame(1)
                                       .Caption(kPairs)
                                       .TimeCode(2)
                                       .Queries()
                                       .Mark()
                                       .Run(12)
                                       .b});
    roads.push_back({"captions_708", Writer().Video(0).Captions(1).Run(8).Caption(kCcData).Unit(8).Caption(kCcData).b});
    // Carries the frames in the seed itself instead of naming fixtures by index, so mutation can
    // reach the bytes of the frames.
    roads.push_back({"input_bytes", Writer().Video(0).Aac().VideoBytes(fx.h264[0]).AudioBytes(fx.adts[0])
                                         .VideoBytes(fx.h264[1]).AudioBytes(fx.raw[1]).b});
    roads.push_back({"video_before_setup", Writer().Unit(0).Video(0).Unit(1).Run(5).b});
    // The mark stands before the second set-up, so the journal_diff copy knows just the first
    // record. This is the case in which that target leaves the sample descriptions uncompared.
    roads.push_back({"video_set_up_twice", Writer().Video(0).Adts().Run(12).Mark().Video(3, 640, 480).Run(12).b});
    // Frames of tracks that were not described yet.
    roads.push_back({"audio_before_setup", Writer().AdtsFrame(0).Video(0).Adts().Run(30).b});
    roads.push_back({"audio_after_video_before_setup", Writer().Video(0).Unit(0).AdtsFrame(0).Adts().Run(30).b});
    roads.push_back({"raw_audio_before_setup", Writer().Video(0).Unit(0).RawFrame(0).Aac().Run(10).RawFrame(1).b});
    roads.push_back({"timecode_before_setup",
                     Writer().TimeCode(7).Video(0).Unit(0).TimeCodeTrack().TimeCode(8).Unit(1).TimeCode(9).b});
    roads.push_back({"timecode_after_video_before_setup",
                     Writer().Video(0).Unit(0).Unit(1).TimeCode(7).TimeCodeTrack().TimeCode(8).Unit(2).TimeCode(9).b});
    roads.push_back({"caption_before_setup",
                     Writer().Video(0).Unit(0).Caption(kPairs).Captions(0).Unit(1).Caption(kPairs).b});
    // Ends the late set-ups with a longer run, so that early audio and timecode frames lie between
    // video frames and many regular ones follow.
    roads.push_back({"interleaved_before_setup", Writer()
                                                     .Video(0)
                                                     .Run(6)
                                                     .AdtsFrame(0)
                                                     .TimeCode(1)
                                                     .AdtsFrame(1)
                                                     .Adts()
                                                     .TimeCodeTrack()
                                                     .Run(30)
                                                     .TimeCode(2)
                                                     .b});
    return roads;
}

void RoadCorpora()
{
    for (const NamedRoad& r : Roads()) {
        // 3 sets bits 0 and 1, 64-bit times and large file, which mean the same in both targets.
        for (unsigned flags : {0u, 3u}) {
            const std::string name = std::string(r.name) + (flags ? "_large_v1" : "");
            Save("frame_road", name.c_str(), Writer().U8(flags).Raw(r.road).b);
            Save("journal_diff", name.c_str(), Writer().U8(flags).Raw(r.road).b);
        }
        // Bit 2 differs by target: a QuickTime file name in frame_road, safe mode in journal_diff.
        // Hence the same bytes get two names.
        Save("frame_road", (std::string(r.name) + "_mov").c_str(), Writer().U8(4).Raw(r.road).b);
        Save("journal_diff", (std::string(r.name) + "_safe").c_str(), Writer().U8(4).Raw(r.road).b);
        // Fixed, ramped and doubling steps, all small enough to place
        // several boxes in these roads.
        Save("safe_mode", (std::string(r.name) + "_fixed").c_str(),
             Writer().U8(0).U8(0).U16(2048).U16(2048).U16(0).Raw(r.road).b);
        // Eight leading bytes: flags, strategy, then minStep, maxStep and rampLength as u16. Flags
        // 2 adds a large file to this variant, and flags 1 adds 64-bit times to the doubling one.
        Save("safe_mode", (std::string(r.name) + "_ramp").c_str(),
             Writer().U8(2).U8(1).U16(512).U16(8192).U16(30000).Raw(r.road).b);
        Save("safe_mode", (std::string(r.name) + "_doubling").c_str(),
             Writer().U8(1).U8(2).U16(1024).U16(16384).U16(20000).Raw(r.road).b);
    }
}

void HevcCorpus()
{
    const fuzz::Fixtures& fx = fuzz::GetFixtures();
    auto sets = [&](unsigned mode, const Bytes& vps, const Bytes& sps, const Bytes& pps) {
        return Writer().U8(mode).U16(unsigned(vps.size())).Raw(vps).U16(unsigned(sps.size())).Raw(sps)
            .U16(unsigned(pps.size())).Raw(pps).b;
    };
    // The mode's bit 0 is clear, so the sets go in the track record; 16 >> 1 is 8 more frames
    // after the first, 9 in all. Mode 17 below writes as many with the sets in the stream.
    Save("hevc_params", "given", sets(2 * 8, fx.hevcVps, fx.hevcSps, fx.hevcPps));
    Save("hevc_params", "in_stream", sets(1 + 2 * 8, fx.hevcVps, fx.hevcSps, fx.hevcPps));
    // Cutting the SPS before its length is written keeps the length field true, so the PPS is
    // still found behind it and just the SPS content is incomplete.
    const Bytes shortSps(fx.hevcSps.begin(), fx.hevcSps.begin() + long(fx.hevcSps.size() / 2));
    Save("hevc_params", "short_sps_given", sets(2, fx.hevcVps, shortSps, fx.hevcPps));
    Save("hevc_params", "short_sps_in_stream", sets(3, fx.hevcVps, shortSps, fx.hevcPps));
    // The empty set is still written as a zero length, which keeps the SPS and PPS in their
    // places.
    Save("hevc_params", "no_vps_in_stream", sets(3, {}, fx.hevcSps, fx.hevcPps));
}

// A journal header and packets (layout in Mp4Muxer/InfoFileFormat.h).
Writer AudioInfo(Writer w)
{
    // Takes the Writer by value and returns the extended copy, so the caller must assign the
    // result. The packet has 19 bytes, its first being the packet type.
    return w.U8(3).U32(48000).U64(0).U8(1).U16(48000).U16(2).U8(2);
}

Writer AudioSample(Writer w, uint64_t timestamp, uint32_t size)
{
    return w.U8(5).U64(timestamp).U32(size);
}

void RepairCorpus()
{
    const std::vector<fuzz::Snapshot>& images = fuzz::RepairImages();
    for (size_t i = 0; i < images.size(); ++i) {
        const Bytes& journal = images[i].journal;
        const std::string name = "image" + std::to_string(i);
        // The index selects the recording the journal was taken with, as the target reduces it
        // modulo the number of images. It has to stay below 128, because bit 7 asks for the
        // journal's removal.
        Save("repair", name.c_str(), Writer().U8(unsigned(i)).U16(0).Raw(journal).b);
        // The target limits the cut to the file's size, so an image of 5000 bytes or less is left
        // empty.
        Save("repair", (name + "_cut_remove").c_str(), Writer().U8(unsigned(i) | 0x80).U16(5000).Raw(journal).b);
        // The half is counted in bytes, not packets, so the journal may stop inside a packet.
        const Bytes half(journal.begin(), journal.begin() + long(journal.size() / 2));
        Save("repair", (name + "_half_journal").c_str(), Writer().U8(unsigned(i)).U16(0).Raw(half).b);
    }
    const Bytes& journal = images[0].journal;
    // The header's media data position at 0, over the file type box.
    Bytes atZero = journal;
    // Byte 0 holds the flags and bytes 1 to 4 the position, which is why the header copied for the
    // early-sample seed is 5 bytes long.
    atZero[1] = atZero[2] = atZero[3] = atZero[4] = 0;
    Save("repair", "mdat_position_zero", Writer().U8(0x80).U16(0).Raw(atZero).b);
    // The large-file flag over the 8-byte media data header.
    Bytes large = journal;
    large[0] |= MP4_FLAG_LARGE_FILE;
    Save("repair", "large_flag_short_header", Writer().U8(0x80).U16(0).Raw(large).b);
    // An audio sample ahead of the audio track's record.
    Writer early;
    early.Raw(Bytes(journal.begin(), journal.begin() + 5));
    early = AudioSample(early, 0, 200);
    early = AudioInfo(early);
    for (unsigned k = 1; k <= 3; ++k)
        early = AudioSample(early, k * 1024, 200);
    // Choice 0x80 selects image 0, the one whose header was copied, so the flags and position
    // match the media file; the packets after the header are made up here.
    Save("repair", "sample_before_info", Writer().U8(0x80).U16(0).Raw(early.b).b);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        // 2 marks wrong usage, apart from the 1 with which Save() exits when a seed cannot be
        // written.
        return 2;
    }
    g_dir = argv[1];
    // Makes one level only, so the parent directory must exist.
    mkdir(g_dir.c_str(), 0755);
    fuzz::QuietLibrary();
    RoadCorpora();
    HevcCorpus();
    RepairCorpus();
    return 0;
}

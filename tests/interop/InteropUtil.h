// Helpers of the interop suite: fixture streams split into frames, and
// ffprobe/ffmpeg run on the files the library wrote.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AccessUnits.h"
#include "kvmp4.h"

namespace interop {

using Bytes = std::vector<uint8_t>;

inline std::string DataPath(const std::string& name)
{
    return std::string(KVMP4_TEST_DATA) + "/" + name;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whole ADTS frames (header included).
inline std::vector<Bytes> AdtsFrames(const Bytes& s)
{
    std::vector<Bytes> frames;
    size_t pos = 0;
    while (pos + 7 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xF0) == 0xF0) {
        const size_t length = (size_t(s[pos + 3] & 3) << 11) | (size_t(s[pos + 4]) << 3) | (s[pos + 5] >> 5);
        if (length < 7 || pos + length > s.size())
            break;
        frames.emplace_back(s.begin() + long(pos), s.begin() + long(pos + length));
        pos += length;
    }
    return frames;
}

struct CommandResult {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

inline CommandResult Run(const std::string& command)
{
    CommandResult r;
    char errName[] = "/tmp/kvmp4_interop_errXXXXXX";
    const int fd = mkstemp(errName);
    if (fd < 0)
        return r;
    close(fd);
    FILE* p = popen((command + " 2>" + errName).c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    r.status = pclose(p);
    std::ifstream err(errName);
    r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    std::remove(errName);
    return r;
}

inline std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// True when ffprobe and ffmpeg can run. Under CI a missing tool is a failure.
inline bool ToolsAvailable()
{
    static const bool ok = Run("ffprobe -version").status == 0 && Run("ffmpeg -version").status == 0;
    return ok;
}

#define KVMP4_REQUIRE_TOOLS()                                                     \
    do {                                                                          \
        if (!interop::ToolsAvailable()) {                                         \
            if (std::getenv("CI"))                                                \
                FAIL() << "ffprobe/ffmpeg are missing";                           \
            GTEST_SKIP() << "ffprobe/ffmpeg are missing";                         \
        }                                                                         \
    } while (0)

// The md5 column of a framemd5 listing, one entry per frame.
inline std::vector<std::string> Hashes(const std::string& listing)
{
    std::vector<std::string> hashes;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
        while (!hashes.back().empty() && hashes.back().front() == ' ')
            hashes.back().erase(0, 1);
    }
    return hashes;
}

inline std::vector<std::string> DecodedVideoHashes(const std::string& file)
{
    return Hashes(Run("ffmpeg -hide_banner -nostdin -loglevel error -i " + Quote(file) +
                      " -map 0:v:0 -fflags +bitexact -flags +bitexact -f framemd5 -")
                      .out);
}

inline std::vector<std::string> ReferenceHashes(const std::string& name)
{
    const Bytes b = ReadFile(DataPath(name));
    return Hashes(std::string(b.begin(), b.end()));
}

// md5 of the decoded first audio stream of a file.
inline std::string DecodedAudioMd5(const std::string& file)
{
    return Run("ffmpeg -hide_banner -nostdin -loglevel error -i " + Quote(file) +
               " -map 0:a:0 -fflags +bitexact -flags +bitexact -f md5 -")
        .out;
}

// md5 of each decoded frame of the first audio stream.
inline std::vector<std::string> DecodedAudioHashes(const std::string& file)
{
    return Hashes(Run("ffmpeg -hide_banner -nostdin -loglevel error -i " + Quote(file) +
                      " -map 0:a:0 -fflags +bitexact -flags +bitexact -f framemd5 -")
                      .out);
}

// A value of ffprobe's key=value output for one stream or the format.
inline std::string Probe(const std::string& file, const std::string& select, const std::string& entry)
{
    std::string r = Run("ffprobe -v error " + select + " -show_entries " + entry +
                        " -of default=noprint_wrappers=1:nokey=1 " + Quote(file))
                        .out;
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r'))
        r.pop_back();
    return r;
}

// ---- Temporary files ------------------------------------------------------

// A path unique to the running test and process. "mov" anywhere in a path
// selects the QuickTime form, so the test name never contributes one.
inline std::string TempPath(const std::string& extension)
{
    static int counter = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "notest";
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    for (size_t at; (at = name.find("mov")) != std::string::npos;)
        name[at + 1] = '0';
    return "/tmp/kvmp4_interop_" + name + "_" + std::to_string(getpid()) + "_" +
           std::to_string(counter++) + extension;
}

// Removes the file and its journal at scope end (kept when KVMP4_KEEP_FILES is set).
struct TempFile {
    explicit TempFile(const std::string& extension) : path(TempPath(extension)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        if (std::getenv("KVMP4_KEEP_FILES"))
            return;
        std::remove(path.c_str());
        std::remove((path + ".info").c_str());
    }
    std::string path;
};

inline bool FileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

inline std::wstring Wide(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

// ---- Streams ----------------------------------------------------------------

// The NAL units of an Annex B buffer, without their start codes.
inline std::vector<Bytes> NalUnits(const Bytes& s)
{
    std::vector<Bytes> units;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    --end;
                units.emplace_back(s.begin() + long(start), s.begin() + long(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < s.size())
        units.emplace_back(s.begin() + long(start), s.end());
    return units;
}

inline int NalType(const Bytes& nal, bool hevc)
{
    return nal.empty() ? -1 : hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}

// The first NAL unit of the given type in an access unit (empty when none).
inline Bytes FindNal(const Bytes& au, bool hevc, int type)
{
    for (const Bytes& nal : NalUnits(au))
        if (NalType(nal, hevc) == type)
            return nal;
    return {};
}

// AAC frames without their ADTS headers (7 bytes, 9 with a CRC).
inline std::vector<Bytes> RawAac(const std::vector<Bytes>& adts)
{
    std::vector<Bytes> raw;
    for (const Bytes& f : adts) {
        const size_t header = (f[1] & 1) ? 7 : 9;
        raw.emplace_back(f.begin() + long(header), f.end());
    }
    return raw;
}

// The fixture streams, split once per process.
struct FixtureStreams {
    std::vector<Bytes> h264, hevc, adts48, adts44;
};

inline const FixtureStreams& Fixtures()
{
    static const FixtureStreams f = [] {
        FixtureStreams s;
        s.h264 = AccessUnits(ReadFile(DataPath("h264.264")), false);
        s.hevc = AccessUnits(ReadFile(DataPath("hevc.265")), true);
        s.adts48 = AdtsFrames(ReadFile(DataPath("aac.adts")));
        s.adts44 = AdtsFrames(ReadFile(DataPath("aac_44k_mono.adts")));
        return s;
    }();
    return f;
}

// One frame to hand over: video or audio, its bytes and its timestamp.
struct Frame {
    bool video;
    const Bytes* data;
    uint64_t timestamp;
    size_t index; // among the frames of its kind
};

// Video (videoTicks per frame at videoTimescale) and audio (1024 samples per
// frame at audioRate) interleaved by time, each stream repeated `repeat`
// times with its timestamps running on.
inline std::vector<Frame> Interleave(const std::vector<Bytes>* video, uint32_t videoTimescale,
                                     uint64_t videoTicks, const std::vector<Bytes>* audio,
                                     uint32_t audioRate, int repeat = 1)
{
    const size_t nv = video ? video->size() * size_t(repeat) : 0;
    const size_t na = audio ? audio->size() * size_t(repeat) : 0;
    std::vector<Frame> frames;
    size_t v = 0, a = 0;
    while (v < nv || a < na) {
        // Frame v starts at v * ticks / timescale, frame a at a * 1024 / rate.
        const bool takeVideo =
            a >= na || (v < nv && uint64_t(v) * videoTicks * audioRate <= uint64_t(a) * 1024 * videoTimescale);
        if (takeVideo) {
            frames.push_back({true, &(*video)[v % video->size()], uint64_t(v) * videoTicks, v});
            ++v;
        } else {
            frames.push_back({false, &(*audio)[a % audio->size()], uint64_t(a) * 1024, a});
            ++a;
        }
    }
    return frames;
}

// ---- Recording through the public interface --------------------------------

// A recording at path created with the flags, the movie box placed in fixed
// safe-mode steps of `step` bytes.
inline void CreateWithSteps(const std::string& path, uint8_t flags, uint32_t step, void** h)
{
    ASSERT_EQ(mp4_create_file_ex(path.c_str(), flags, h), MP4_SUCCESS);
    const SAFE_PARAM steps{0, step, step, 0};
    ASSERT_EQ(mp4_set_safe_param(*h, &steps), MP4_SUCCESS);
}

// An H.264 track at 1000 per second, its parameter sets taken from the
// stream; with `sized` the record gives the fixture's 320x240.
inline void SetH264Track(void* h, bool sized)
{
    VIDEO_TRACK_INFO vi{};
    vi.timescale = 1000;
    vi.codec = MP4_VIDEO_H264;
    if (sized) {
        vi.width = 320;
        vi.height = 240;
    }
    ASSERT_EQ(mp4_set_video_track(h, &vi), MP4_SUCCESS);
}

// An ADTS track at 48 kHz, its configuration taken from the first header.
inline void SetAdtsTrack(void* h)
{
    AUDIO_TRACK_INFO ai{};
    ai.timescale = 48000;
    ai.codec = MP4_AUDIO_ADTS;
    ASSERT_EQ(mp4_set_audio_track(h, &ai), MP4_SUCCESS);
}

// Hands a frame of Interleave's list to the export of its kind.
inline int WriteFrame(void* h, const Frame& f)
{
    return f.video ? mp4_write_video_frame(h, f.data->data(), uint32_t(f.data->size()), f.timestamp)
                   : mp4_write_audio_frame(h, f.data->data(), uint32_t(f.data->size()), f.timestamp);
}

// ---- Boxes of a written file ------------------------------------------------

inline uint32_t Be32(const Bytes& b, uint64_t at)
{
    return at + 4 > b.size() ? 0
                             : uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

inline uint64_t Be64(const Bytes& b, uint64_t at)
{
    return uint64_t(Be32(b, at)) << 32 | Be32(b, at + 4);
}

struct Box {
    std::string type;
    uint64_t offset = 0; // of the header
    uint64_t size = 0;   // whole box
    uint64_t header = 8; // 8, or 16 with a 64-bit size
    uint64_t Body() const { return offset + header; }
    uint64_t End() const { return offset + size; }
};

// The boxes one after another in [begin, end). *complete (when given) is
// false when the run stopped at a box that does not fit.
inline std::vector<Box> Boxes(const Bytes& f, uint64_t begin, uint64_t end, bool* complete = nullptr)
{
    std::vector<Box> boxes;
    uint64_t at = begin;
    bool ok = true;
    while (at < end) {
        if (end - at < 8) {
            ok = false;
            break;
        }
        Box b;
        b.offset = at;
        b.type.assign(reinterpret_cast<const char*>(&f[at + 4]), 4);
        b.size = Be32(f, at);
        if (b.size == 1) {
            if (end - at < 16) {
                ok = false;
                break;
            }
            b.size = Be64(f, at + 8);
            b.header = 16;
        } else if (b.size == 0) {
            b.size = end - at;
        }
        if (b.size < b.header || b.size > end - at) {
            ok = false;
            break;
        }
        boxes.push_back(b);
        at += b.size;
    }
    if (complete)
        *complete = ok;
    return boxes;
}

inline std::vector<Box> TopLevelBoxes(const Bytes& f, bool* complete = nullptr)
{
    return Boxes(f, 0, f.size(), complete);
}

inline std::string BoxTypes(const std::vector<Box>& boxes)
{
    std::string types;
    for (const Box& b : boxes)
        types += (types.empty() ? "" : " ") + b.type;
    return types;
}

// The child of the given type; skip: bytes between the header and the first
// child (full boxes such as meta).
inline std::optional<Box> Child(const Bytes& f, const Box& parent, const std::string& type, uint64_t skip = 0)
{
    for (const Box& b : Boxes(f, parent.Body() + skip, parent.End()))
        if (b.type == type)
            return b;
    return std::nullopt;
}

inline std::optional<Box> Descend(const Bytes& f, Box box, std::initializer_list<const char*> path)
{
    for (const char* type : path) {
        const auto next = Child(f, box, type);
        if (!next)
            return std::nullopt;
        box = *next;
    }
    return box;
}

// What a track box says about itself.
struct TrackSummary {
    std::string handler;     // "vide", "soun", ...
    uint32_t samples = 0;    // stsz sample count
    std::string chunkTable;  // "stco" or "co64"
    int tkhdVersion = -1, mdhdVersion = -1;
};

inline std::vector<TrackSummary> Tracks(const Bytes& f, const Box& moov)
{
    std::vector<TrackSummary> tracks;
    for (const Box& trak : Boxes(f, moov.Body(), moov.End())) {
        if (trak.type != "trak")
            continue;
        TrackSummary t;
        if (const auto tkhd = Child(f, trak, "tkhd"))
            t.tkhdVersion = f[tkhd->Body()];
        if (const auto mdhd = Descend(f, trak, {"mdia", "mdhd"}))
            t.mdhdVersion = f[mdhd->Body()];
        if (const auto hdlr = Descend(f, trak, {"mdia", "hdlr"}))
            t.handler.assign(reinterpret_cast<const char*>(&f[hdlr->Body() + 8]), 4);
        if (const auto stbl = Descend(f, trak, {"mdia", "minf", "stbl"})) {
            if (const auto stsz = Child(f, *stbl, "stsz"))
                t.samples = Be32(f, stsz->Body() + 8);
            if (Child(f, *stbl, "co64"))
                t.chunkTable = "co64";
            else if (Child(f, *stbl, "stco"))
                t.chunkTable = "stco";
        }
        tracks.push_back(t);
    }
    return tracks;
}

inline const TrackSummary* FindTrack(const std::vector<TrackSummary>& tracks, const std::string& handler)
{
    for (const TrackSummary& t : tracks)
        if (t.handler == handler)
            return &t;
    return nullptr;
}

// What is wrong with the sample tables of every track: "" when each track's
// sample-size count equals the samples its sample-to-chunk runs give over
// its chunk table, and every sample lies inside the body of a top-level
// media data box; else one line per fault.
inline std::string SampleTableProblems(const Bytes& f)
{
    std::string problems;
    const std::vector<Box> top = TopLevelBoxes(f);
    std::optional<Box> moov;
    for (const Box& b : top)
        if (b.type == "moov")
            moov = b;
    if (!moov)
        return "no movie box\n";
    auto inMediaData = [&](uint64_t offset, uint64_t size) {
        for (const Box& b : top)
            if (b.type == "mdat" && offset >= b.Body() && offset <= b.End() && size <= b.End() - offset)
                return true;
        return false;
    };
    int trackNumber = 0;
    for (const Box& trak : Boxes(f, moov->Body(), moov->End())) {
        if (trak.type != "trak")
            continue;
        const std::string name = "track " + std::to_string(++trackNumber) + ": ";
        const auto stbl = Descend(f, trak, {"mdia", "minf", "stbl"});
        const auto stsz = stbl ? Child(f, *stbl, "stsz") : std::nullopt;
        const auto stsc = stbl ? Child(f, *stbl, "stsc") : std::nullopt;
        auto chunks = stbl ? Child(f, *stbl, "stco") : std::nullopt;
        const bool co64 = !chunks;
        if (co64 && stbl)
            chunks = Child(f, *stbl, "co64");
        if (!stsz || !stsc || !chunks) {
            problems += name + "a sample table is missing\n";
            continue;
        }
        const uint32_t fixed = Be32(f, stsz->Body() + 4), count = Be32(f, stsz->Body() + 8);
        const uint32_t runs = Be32(f, stsc->Body() + 4), chunkCount = Be32(f, chunks->Body() + 4);
        if (stsz->Body() + 12 + (fixed ? 0 : 4ull * count) > stsz->End() ||
            stsc->Body() + 8 + 12ull * runs > stsc->End() ||
            chunks->Body() + 8 + (co64 ? 8ull : 4ull) * chunkCount > chunks->End()) {
            problems += name + "a table is longer than its box\n";
            continue;
        }
        uint64_t described = 0;
        uint32_t sample = 0;
        for (uint32_t run = 0; run < runs; ++run) {
            const uint64_t at = stsc->Body() + 8 + 12ull * run;
            const uint32_t first = Be32(f, at), perChunk = Be32(f, at + 4);
            const uint32_t next = run + 1 < runs ? Be32(f, at + 12) : chunkCount + 1;
            if (first < 1 || next <= first || next > chunkCount + 1) {
                problems += name + "sample-to-chunk run " + std::to_string(run + 1) + " does not fit the " +
                            std::to_string(chunkCount) + " chunks\n";
                break;
            }
            for (uint32_t chunk = first; chunk < next; ++chunk) {
                uint64_t offset = co64 ? Be64(f, chunks->Body() + 8 + 8ull * (chunk - 1))
                                       : Be32(f, chunks->Body() + 8 + 4ull * (chunk - 1));
                for (uint32_t k = 0; k < perChunk && sample < count; ++k, ++sample) {
                    const uint64_t size = fixed ? fixed : Be32(f, stsz->Body() + 12 + 4ull * sample);
                    if (!inMediaData(offset, size))
                        problems += name + "sample " + std::to_string(sample + 1) + " (" + std::to_string(size) +
                                    " bytes at " + std::to_string(offset) + ") is outside the media data\n";
                    offset += size;
                }
            }
            described += uint64_t(perChunk) * (next - first);
        }
        if (described != count)
            problems += name + std::to_string(count) + " sample sizes, " + std::to_string(described) +
                        " samples in the chunks\n";
    }
    return problems;
}

// ---- Judging with ffprobe / ffmpeg ---------------------------------------

// ffprobe's complaints about a file: its error output, or a note on a failed run.
inline std::string ProbeErrors(const std::string& file)
{
    const CommandResult r = Run("ffprobe -v error -show_format -show_streams " + Quote(file));
    return r.err + (r.status != 0 ? "[ffprobe exit status " + std::to_string(r.status) + "]" : "");
}

// The error output of decoding every stream of the file.
inline std::string DecodeErrors(const std::string& file)
{
    const CommandResult r =
        Run("ffmpeg -hide_banner -nostdin -v error -i " + Quote(file) + " -map 0 -f null -");
    return r.err + (r.status != 0 ? "[ffmpeg exit status " + std::to_string(r.status) + "]" : "");
}

// "video:h264", "audio:aac", ... in stream order.
inline std::vector<std::string> StreamKinds(const std::string& file)
{
    std::vector<std::string> kinds;
    std::istringstream in(
        Run("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " + Quote(file)).out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        kinds.push_back(line.substr(comma + 1) + ":" + line.substr(0, comma));
    }
    return kinds;
}

inline double ProbeNumber(const std::string& file, const std::string& select, const std::string& entry)
{
    const std::string v = Probe(file, select, entry);
    return v.empty() || v == "N/A" ? -1.0 : std::atof(v.c_str());
}

}  // namespace interop

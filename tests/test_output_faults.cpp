// Failing output callbacks. The external writer on its own: a seek that
// fails or lands elsewhere, a tell without a position and a failed flush each
// put the stream in error. Then the public interface: a seek, tell or flush
// that fails from any one call of a 10 s recording on. Every such recording
// reports the failure, keeps its journal, and repairs into a file that ffmpeg
// decodes to exactly the first frames of the source: at least those reported
// written before the journal last reached the disk, at most one more than
// those reported written. Last a disk that fills long before the journal's
// first flush interval: the failed close leaves a file that repairs at once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "interop/CrashUtil.h"
#include "interop/InteropUtil.h"
#include "io/ExternalWriter.h"
#include "kvmp4.h"
#include "mp4/HandleRegistry.h"
#include "platform/Platform.h"

namespace {

using interop::Bytes;

// ---- The target -----------------------------------------------------------

enum class Fault {
    None,
    SeekFails,    // returns -1 and stays where it was
    SeekIgnored,  // returns 0 and stays where it was (an append-only target)
    TellFails,    // returns -1
    FlushFails,   // returns -1
};

// A real file behind the callbacks; from call `failFrom` of the faulty kind
// on, every call of that kind fails.
struct FaultyFile
{
    FILE* file = nullptr;
    Fault fault = Fault::None;
    long failFrom = -1;
    long calls = 0;  // calls of the faulty kind so far
    // Frames reported written before the frame call that made the last and
    // the one but last successful flush. The journal reaches the disk only
    // right after a media flush; a movie box placement flushes twice and
    // journals after the second, so the one but last successful flush was
    // always followed by the journal.
    size_t lastFlush[2] = {0, 0};
    size_t journalled[2] = {0, 0};
    size_t acknowledged[2] = {0, 0};  // video, audio so far

    bool Trips(bool ofFaultyKind)
    {
        if (!ofFaultyKind)
            return false;
        const long index = calls++;
        return failFrom >= 0 && index >= failFrom;
    }
};

FaultyFile* g_file = nullptr;

bool FileOpen(void** handle, const wchar_t* path, uint32_t, uint32_t)
{
    std::string narrow;
    if (!g_file || !platform::WideToUtf8(path, narrow))
        return false;
    g_file->file = std::fopen(narrow.c_str(), "wb+");
    *handle = g_file;
    return g_file->file != nullptr;
}

int FileClose(void* handle)
{
    auto* f = static_cast<FaultyFile*>(handle);
    if (f->file)
        std::fclose(f->file);
    f->file = nullptr;
    return 0;
}

int64_t FileTell(void* handle)
{
    auto* f = static_cast<FaultyFile*>(handle);
    return f->Trips(f->fault == Fault::TellFails) ? -1 : ftello(f->file);
}

int FileSeek(void* handle, int64_t offset, int origin)
{
    auto* f = static_cast<FaultyFile*>(handle);
    if (f->Trips(f->fault == Fault::SeekFails || f->fault == Fault::SeekIgnored))
        return f->fault == Fault::SeekFails ? -1 : 0;
    return fseeko(f->file, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
}

int FileFlush(void* handle)
{
    auto* f = static_cast<FaultyFile*>(handle);
    if (f->Trips(f->fault == Fault::FlushFails) || std::fflush(f->file) != 0)
        return -1;
    for (int kind = 0; kind < 2; ++kind) {
        f->journalled[kind] = f->lastFlush[kind];
        f->lastFlush[kind] = f->acknowledged[kind];
    }
    return 0;
}

int FileRead(void*, void*, uint32_t)
{
    return 0;
}

int FileWrite(void* handle, const void* src, uint32_t count)
{
    return std::fwrite(src, 1, count, static_cast<FaultyFile*>(handle)->file) == count;
}

const EXTERNAL_IO_FUNC kFileCallbacks = {FileOpen, FileClose, FileTell, FileSeek, FileFlush, FileRead, FileWrite};

const char* FaultName(Fault f)
{
    switch (f) {
    case Fault::None: return "none";
    case Fault::SeekFails: return "seek_fails";
    case Fault::SeekIgnored: return "seek_ignored";
    case Fault::TellFails: return "tell_fails";
    case Fault::FlushFails: return "flush_fails";
    }
    return "";
}

// ---- The external writer on its own ---------------------------------------

const std::regex kWriteError(R"(BaseIO : Error - \[line \d+\] Write error .* !\n\n)");
const std::regex kSeekError(R"(BaseIO : Error - \[line \d+\] Seek error .* !\n\n)");

struct WriterCase
{
    const char* name;
    Fault fault;
    std::function<void(ExternalWriter&)> call;
    const std::regex* line;  // null: the call succeeds
};

void PrintTo(const WriterCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutputFaultsWriter : public testing::TestWithParam<WriterCase>
{
};

TEST_P(OutputFaultsWriter, EveryFailureLeavesTheStreamInError)
{
    const WriterCase& c = GetParam();
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kvmp4_writer_" + std::to_string(::getpid()))).string();
    FaultyFile target;
    target.fault = c.fault;
    target.failFrom = 0;
    g_file = &target;
    ExternalWriter writer(&kFileCallbacks);
    ASSERT_TRUE(writer.Open(interop::Wide(path).c_str(), 0, 0));
    writer.WriteUInt64(0x0102030405060708ull);

    testing::internal::CaptureStdout();
    int thrown = 0;
    try {
        c.call(writer);
    } catch (int code) {
        thrown = code;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.line) {
        EXPECT_EQ(thrown, -1);
        EXPECT_TRUE(std::regex_match(out, *c.line)) << out;
        EXPECT_EQ(writer.State(), IBaseIO::kError);
        EXPECT_FALSE(writer.WriteBytes("x", 1));
    } else {
        EXPECT_EQ(thrown, 0);
        EXPECT_EQ(out, "");
        EXPECT_TRUE(writer.IsOpen());
    }
    EXPECT_TRUE(writer.Close());
    g_file = nullptr;
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFaultsWriter,
    testing::Values(
        WriterCase{"seek_fails", Fault::SeekFails, [](ExternalWriter& w) { w.Seek(4, 0); }, &kSeekError},
        WriterCase{"seek_ignored", Fault::SeekIgnored, [](ExternalWriter& w) { w.Seek(4, 0); }, &kSeekError},
        // The position after the seek is asked for, and there is none.
        WriterCase{"seek_without_position", Fault::TellFails, [](ExternalWriter& w) { w.Seek(4, 0); },
                   &kSeekError},
        WriterCase{"tell_fails", Fault::TellFails, [](ExternalWriter& w) { w.Tell(); }, &kWriteError},
        WriterCase{"flush_fails", Fault::FlushFails, [](ExternalWriter& w) { w.Flush(); }, &kWriteError},
        // Healthy calls: a seek that lands, to the end of the data too, and a
        // positive flush result, which only a negative one is not.
        WriterCase{"seek_lands", Fault::None,
                   [](ExternalWriter& w) {
                       w.Seek(4, 0);
                       EXPECT_EQ(w.Tell(), 4);
                       w.Seek(8, 0);
                   },
                   nullptr},
        WriterCase{"flush_positive", Fault::None, [](ExternalWriter& w) { w.Flush(); }, nullptr}),
    [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

// ---- A 10 s recording on a failing target -----------------------------------

struct Variant
{
    const char* name;
    uint8_t flags;
};

const Variant kPlain = {"journal", MP4_FLAG_INFO_FILE};
const Variant kSafe = {"journal_safe_mode", MP4_FLAG_INFO_FILE | MP4_FLAG_SAFE_MODE};

struct Outcome
{
    bool created = false;
    bool failed = false;          // some call or the close reported failure
    bool failureStuck = true;     // every call after the first failure failed too
    size_t videoWritten = 0;      // video calls that reported success
    size_t audioWritten = 0;
    size_t videoJournalled = 0;   // of those, written before the journal last reached the disk
    size_t audioJournalled = 0;
    bool journalKept = false;
    long calls = 0;               // calls of the faulty kind
};

// 25 fps H.264 and 48 kHz AAC, the fixtures five times over.
const std::vector<interop::Frame>& TenSeconds()
{
    static const std::vector<interop::Frame> frames = interop::Interleave(
        &interop::Fixtures().h264, 1000, 40, &interop::Fixtures().adts48, 48000, 5);
    return frames;
}

Outcome Record(const Variant& v, Fault fault, long failFrom, const std::string& path)
{
    FaultyFile target;
    target.fault = fault;
    target.failFrom = failFrom;
    g_file = &target;
    Outcome o;
    void* h = nullptr;
    o.created = mp4_create_file_adv(interop::Wide(path).c_str(), v.flags, 4096, 32, MP4_IO_EXTERNAL,
                                    &kFileCallbacks, &h) == MP4_SUCCESS;
    if (o.created) {
        VIDEO_TRACK_INFO vi{};
        vi.timescale = 1000;
        vi.codec = MP4_VIDEO_H264;
        vi.sampleDuration = 40;  // a lone frame has a duration too
        AUDIO_TRACK_INFO ai{};
        ai.timescale = 48000;
        ai.codec = MP4_AUDIO_ADTS;
        ai.sampleDuration = 1024;
        const SAFE_PARAM steps{0, 64 * 1024, 64 * 1024, 0};
        EXPECT_EQ(mp4_set_video_track(h, &vi), MP4_SUCCESS);
        EXPECT_EQ(mp4_set_audio_track(h, &ai), MP4_SUCCESS);
        EXPECT_EQ(mp4_set_safe_param(h, &steps), MP4_SUCCESS);
        // The journal, and with it the output, is flushed every 10 video samples.
        EXPECT_EQ(mp4_repair_set_flush_interval(h, 10), MP4_SUCCESS);
        for (const interop::Frame& f : TenSeconds()) {
            const bool ok = interop::WriteFrame(h, f) == MP4_SUCCESS;
            if (ok && o.failed)
                o.failureStuck = false;
            o.failed = o.failed || !ok;
            if (ok)
                ++(f.video ? o.videoWritten : o.audioWritten);
            target.acknowledged[0] = o.videoWritten;
            target.acknowledged[1] = o.audioWritten;
        }
        if (mp4_close_file(h) != MP4_SUCCESS) {
            o.failed = true;
            // A failed close keeps the handle; the application ends here.
            EXPECT_NE(UnregisterHandle(g_handleSet, h), nullptr);
        } else {
            o.failureStuck = o.failureStuck && !o.failed;
        }
    }
    o.calls = target.calls;
    o.videoJournalled = target.journalled[0];
    o.audioJournalled = target.journalled[1];
    o.journalKept = std::filesystem::exists(path + ".info");
    g_file = nullptr;
    return o;
}

// ffmpeg's listing of a file's packets as they are stored (no decoding):
// the codec configuration lines, and per stream every packet's timing, size
// and hash. Two files with equal listings decode alike.
struct Packets
{
    std::vector<std::string> config;  // "#extradata" lines
    std::vector<std::string> video;
    std::vector<std::string> audio;
};

// One ffmpeg run for many files: most of a run is ffmpeg starting up.
std::vector<Packets> ListPackets(const std::vector<std::string>& files, const std::filesystem::path& dir)
{
    static const std::regex kMediaType(R"(#media_type (\d+): (\w+))");
    std::string command = "ffmpeg -hide_banner -nostdin -loglevel error";
    for (const std::string& file : files)
        command += " -i " + interop::Quote(file);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string n = std::to_string(i);
        command += " -map " + n + ":v:0? -map " + n + ":a:0? -c copy -f framemd5 " +
                   interop::Quote((dir / ("packets" + n)).string());
    }
    const interop::CommandResult run = interop::Run(command);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Packets> listed(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const std::filesystem::path listing = dir / ("packets" + std::to_string(i));
        const Bytes text = interop::ReadFile(listing.string());
        std::istringstream lines(std::string(text.begin(), text.end()));
        std::map<std::string, std::string> kinds;  // stream index -> media type
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (std::regex_match(line, m, kMediaType)) {
                kinds[m[1]] = m[2];
            } else if (line.rfind("#extradata", 0) == 0) {
                listed[i].config.push_back(line);
            } else if (!line.empty() && line[0] != '#') {
                const std::string kind = kinds[line.substr(0, line.find(','))];
                (kind == "video" ? listed[i].video : listed[i].audio).push_back(line);
            }
        }
        std::filesystem::remove(listing);
    }
    return listed;
}

// A packet line without its duration: ffmpeg cuts the last packet's to the
// end of the track's presentation, which ends with the last video frame.
std::string WithoutDuration(const std::string& line)
{
    size_t at = 0;
    for (int field = 0; field < 3; ++field)
        at = line.find(',', at) + 1;
    return line.substr(0, at) + line.substr(line.find(',', at));
}

// Every packet of `part` is the packet at the same place in `whole`, and
// there are between `least` and `most` of them.
void ExpectPrefix(std::vector<std::string> part, const std::vector<std::string>& whole, size_t least,
                  size_t most)
{
    EXPECT_GE(part.size(), least);
    EXPECT_LE(part.size(), most);
    ASSERT_LE(part.size(), whole.size());
    if (part.empty())
        return;
    std::vector<std::string> expected(whole.begin(), whole.begin() + long(part.size()));
    part.back() = WithoutDuration(part.back());
    expected.back() = WithoutDuration(expected.back());
    const auto diff = std::mismatch(part.begin(), part.end(), expected.begin());
    EXPECT_TRUE(diff.first == part.end()) << "packet " << (diff.first - part.begin()) << " of " << part.size()
                                          << ": " << *diff.first << "\n    expected " << *diff.second;
}

std::vector<std::string> ReferenceVideo()
{
    const std::vector<std::string> once = interop::ReferenceHashes("h264.framemd5");
    std::vector<std::string> all;
    for (int i = 0; i < 5; ++i)
        all.insert(all.end(), once.begin(), once.end());
    return all;
}

struct FaultCase
{
    Variant variant;
    Fault fault;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.variant.name << " " << FaultName(c.fault);
}

class OutputFaults : public testing::TestWithParam<FaultCase>
{
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("kvmp4_faults_" + std::to_string(::getpid()) + "_" + GetParam().variant.name + "_" +
                 FaultName(GetParam().fault));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path m_dir;
};

TEST_P(OutputFaults, FailingFromAnyCallOnIsReportedAndRepairsExactly)
{
    KVMP4_REQUIRE_TOOLS();
    const FaultCase& c = GetParam();
    const std::vector<std::string> reference = ReferenceVideo();
    const size_t audioFrames = interop::Fixtures().adts48.size() * 5;

    // The healthy recording: how many calls of the kind it makes.
    const std::string clean = (m_dir / "clean.mp4").string();
    const Outcome healthy = Record(c.variant, c.fault, -1, clean);
    ASSERT_TRUE(healthy.created);
    ASSERT_FALSE(healthy.failed);
    EXPECT_FALSE(healthy.journalKept);
    EXPECT_EQ(healthy.videoWritten, reference.size());
    EXPECT_EQ(healthy.audioWritten, audioFrames);
    // Its frames decode as the source's; the files made from a failing
    // target must hold the same packets, up to where each stopped.
    EXPECT_EQ(interop::DecodedVideoHashes(clean), reference);
    const Packets whole = ListPackets({clean}, m_dir)[0];
    ASSERT_EQ(whole.config.size(), 2u);
    ASSERT_EQ(whole.video.size(), reference.size());
    ASSERT_EQ(whole.audio.size(), audioFrames);
    ASSERT_GT(healthy.calls, 0);

    // Repaired files are listed in batches.
    std::vector<std::string> paths;
    std::vector<Outcome> outcomes;
    std::vector<long> starts;
    auto judge = [&] {
        const std::vector<Packets> listed = ListPackets(paths, m_dir);
        for (size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE("failing from call " + std::to_string(starts[i]));
            // The audio track exists once its first frame was written.
            const size_t tracks = listed[i].audio.empty() ? 1 : 2;
            ASSERT_GE(listed[i].config.size(), tracks);
            ASSERT_LE(listed[i].config.size(), whole.config.size());
            EXPECT_TRUE(std::equal(listed[i].config.begin(), listed[i].config.end(), whole.config.begin()));
            // The frame whose call failed may be there too.
            ExpectPrefix(listed[i].video, whole.video, outcomes[i].videoJournalled,
                         outcomes[i].videoWritten + 1);
            ExpectPrefix(listed[i].audio, whole.audio, outcomes[i].audioJournalled,
                         outcomes[i].audioWritten + 1);
            std::filesystem::remove(paths[i]);
        }
        paths.clear();
        outcomes.clear();
        starts.clear();
    };

    for (long from = 0; from < healthy.calls; ++from) {
        SCOPED_TRACE("failing from call " + std::to_string(from) + " of " + std::to_string(healthy.calls));
        const std::string path = (m_dir / ("f" + std::to_string(from) + ".mp4")).string();
        const Outcome o = Record(c.variant, c.fault, from, path);
        EXPECT_TRUE(!o.created || o.failed) << "the failure went unreported";
        EXPECT_TRUE(o.failureStuck) << "a call after the failure succeeded";
        if (!o.created) {
            // A failed creation leaves no journal behind.
            EXPECT_FALSE(o.journalKept);
            std::filesystem::remove(path);
            continue;
        }
        ASSERT_TRUE(o.journalKept);
        if (o.videoJournalled + o.audioJournalled == 0) {
            std::filesystem::remove(path);
            std::filesystem::remove(path + ".info");
            continue;  // no sample known to be journalled: nothing to hold repair to
        }
        ASSERT_EQ(mp4_repair_file(interop::Wide(path).c_str(), true), MP4_SUCCESS);
        EXPECT_FALSE(std::filesystem::exists(path + ".info"));
        paths.push_back(path);
        outcomes.push_back(o);
        starts.push_back(from);
        if (paths.size() == 48)
            judge();
    }
    if (!paths.empty())
        judge();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFaults,
    testing::Values(FaultCase{kPlain, Fault::SeekFails}, FaultCase{kPlain, Fault::SeekIgnored},
                    FaultCase{kPlain, Fault::TellFails}, FaultCase{kPlain, Fault::FlushFails},
                    FaultCase{kSafe, Fault::SeekFails}, FaultCase{kSafe, Fault::SeekIgnored},
                    FaultCase{kSafe, Fault::TellFails}, FaultCase{kSafe, Fault::FlushFails}),
    [](const testing::TestParamInfo<FaultCase>& info) {
        return std::string(info.param.variant.name) + "_" + FaultName(info.param.fault);
    });

// ---- A full disk before the first journal flush -------------------------------

// A journal-only recording paced in real time, 30 fps H.264 and 48 kHz AAC,
// on a disk that fills after about 1.5 s: long before the journal's first
// flush interval of 900 video frames. The close fails. The file must then be
// repairable at once, by the recording process itself or after it ended, into
// a file that plays and decodes to the first frames of the source, among them
// every frame acknowledged more than half a second before the disk filled.
// With a flush every 10 video frames the disk fills in a frame call, after
// the journal reached the disk: the failed close still releases the files.

struct FullDiskCase
{
    const char* name;
    bool inChild;            // recorded in a child process, repaired after it ended
    uint32_t flushInterval;  // 0: the default
};

void PrintTo(const FullDiskCase& c, std::ostream* os)
{
    *os << c.name;
}

class FullDisk : public testing::TestWithParam<FullDiskCase>
{
};

constexpr int64_t kMs = 1000000;

interop::PacedRecording FullDiskRecording(uint32_t flushInterval)
{
    return {{"full_disk", false, MP4_FLAG_INFO_FILE, {1, 0xA00000, 0x6400000, 0x40000000}, 2, ".mp4",
             flushInterval}};
}

// The disk's size: about what the media due in the first `ns` takes.
uint64_t DiskFilledAt(const interop::PacedRecording& rec, int64_t ns)
{
    uint64_t bytes = 4096;
    for (const interop::Frame& f : interop::PacedFrames(rec))
        if (interop::DueNs(f) < ns)
            bytes += f.data->size();
    return bytes;
}

TEST_P(FullDisk, TheFailedCloseLeavesARepairableFile)
{
    KVMP4_REQUIRE_TOOLS();
    const interop::PacedRecording rec = FullDiskRecording(GetParam().flushInterval);
    const interop::TempFile out(".mp4");
    const uint64_t disk = DiskFilledAt(rec, 1500 * kMs);
    std::vector<interop::Report> reports;
    interop::PacedResult result;
    if (GetParam().inChild) {
        interop::PacedPlan plan;
        plan.fileSizeLimit = disk;
        const interop::PacedRun run = interop::RunPacedChild(rec, out.path, plan);
        ASSERT_TRUE(run.finished) << "the recorder ended with status " << run.waitStatus;
        reports = run.reports;
        result = run.result;
    } else {
        const interop::FileSizeLimit full(disk);
        interop::PacedHooks hooks;
        hooks.afterCall = [&](const interop::Report& r) { reports.push_back(r); };
        result = interop::RecordPaced(rec, out.path, hooks);
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(result.closed, MP4_SUCCESS) << "the close succeeded on a full disk";
    ASSERT_TRUE(std::filesystem::exists(out.path + ".info"));

    // The disk filled at the first failing call, else in the close.
    int64_t filled = reports.back().ackNs;
    for (const interop::Report& r : reports)
        if (r.status != MP4_SUCCESS) {
            filled = r.ackNs;
            break;
        }
    const interop::Placement least = interop::AcknowledgedBy(reports, filled - 500 * kMs);
    ASSERT_GT(least.video, 0u) << "the disk filled too early to hold a frame to";
    ASSERT_LT(reports.back().video, 900u);

    ASSERT_EQ(mp4_repair_file(interop::Wide(out.path).c_str(), true), MP4_SUCCESS);
    const interop::Verdict v = interop::JudgeFile(out.path, false, interop::ReferencesOf(rec.rec), least, false);
    EXPECT_TRUE(v.Playable()) << "disk of " << disk << " bytes filled "
                              << (filled - reports.front().ackNs) / kMs << " ms after the first frame; "
                              << least.video << " video / " << least.audio
                              << " audio frames acknowledged half a second before: " << v.problems;
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDisk,
                         testing::Values(FullDiskCase{"same_process", false, 0},
                                         FullDiskCase{"child_process", true, 0},
                                         FullDiskCase{"same_process_flush10", false, 10}),
                         [](const testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

}  // namespace

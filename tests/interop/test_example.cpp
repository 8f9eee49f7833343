// The example recorder (examples/kvmp4_record.c, built as kvmp4_record next
// to the tests' folder): the main job's command and the flags it offers give
// files that decode to the fixture streams.

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "InteropUtil.h"

using namespace interop;

namespace {

// build/kvmp4_record, seen from build/tests/kvmp4_interop.
std::string RecorderPath()
{
    // readlink() does not terminate what it writes: n is the length to use, and the last byte of
    // the buffer stays free.
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    // Two steps up from the binary: "/w/build/tests/kvmp4_interop" is cut at its last slash to
    // "/w/build/tests", then to "/w/build", and the recorder's name is appended.
    std::string dir(self, size_t(n));
    dir.erase(dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/kvmp4_record";
}

struct ExampleCase {
    const char* name;
    // Pasted unquoted into the shell command, so that one string can hold several flags; anything
    // the shell treats specially would need its own quoting here.
    const char* options; // before the two paths
    const char* video;
    const char* extension;
    // With null, no -a is passed and the file must then hold no audio stream.
    const char* audio;   // ADTS fixture or null
};

// gtest prints the parameter of a failing case through this operator, so it shows the case's name.
std::ostream& operator<<(std::ostream& os, const ExampleCase& c)
{
    return os << c.name;
}

class Example : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(Example, RecordsAFileThatDecodesToTheSource)
{
    KVMP4_REQUIRE_TOOLS();
    const std::string recorder = RecorderPath();
    if (!FileExists(recorder)) {
        // With CI set in the environment a missing recorder fails the test, so that a broken build
        // cannot pass as a skip.
        if (std::getenv("CI"))
            FAIL() << recorder << " is missing";
        GTEST_SKIP() << recorder << " is not built";
    }
    const ExampleCase& c = GetParam();
    TempFile out(c.extension);
    std::string command = Quote(recorder) + " " + c.options;
    if (c.audio)
        command += " -a " + Quote(DataPath(c.audio));
    command += " " + Quote(DataPath(c.video)) + " " + Quote(out.path);
    // Qualified because in a test body the plain name Run would find gtest's own member
    // testing::Test::Run first.
    const CommandResult r = interop::Run(command);
    // Stops here on failure, since the checks below read the file the command should have written.
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
    EXPECT_NE(r.out.find(out.path), std::string::npos) << "the recorder does not say where the file is: " << r.out;
    // Holds with -j too: a recording that ends well leaves no journal.
    EXPECT_FALSE(FileExists(out.path + ".info")) << "journal left behind";

    EXPECT_EQ(ProbeErrors(out.path), "");
    EXPECT_EQ(DecodeErrors(out.path), "");
    // The fixture's name alone selects the expected codec and the reference hashes, so another
    // HEVC fixture would need a change here.
    const bool hevc = std::string(c.video) == "hevc.265";
    EXPECT_EQ(Probe(out.path, "-select_streams v:0", "stream=codec_name"), hevc ? "hevc" : "h264");
    EXPECT_EQ(Probe(out.path, "-select_streams v:0", "stream=width"), "320");
    EXPECT_EQ(Probe(out.path, "-select_streams v:0", "stream=height"), "240");
    EXPECT_NEAR(ProbeNumber(out.path, "-select_streams v:0", "stream=duration"), 2.0, 0.001);
    EXPECT_EQ(DecodedVideoHashes(out.path), ReferenceHashes(hevc ? "hevc.framemd5" : "h264.framemd5"));
    // Output and ADTS source go through the same decoding, so no stored audio hash is needed.
    if (c.audio)
        EXPECT_EQ(DecodedAudioMd5(out.path), DecodedAudioMd5(DataPath(c.audio)));
    else
        EXPECT_EQ(Probe(out.path, "-select_streams a", "stream=codec_name"), "");
}

const ExampleCase kExampleCases[] = {
    // The main job of scripts/run.sh.
    {"main_job", "", "h264.264", ".mp4", "aac.adts"},
    {"hevc_mov_safe_journal_large", "-s -j -l -r 25/1", "hevc.265", ".mov", "aac_44k_mono.adts"},
    {"h264_codec_given", "-c h264 -s", "h264.264", ".mp4", nullptr},
};

// The names become part of the test names: letters, digits and underscores only, each one unique.
INSTANTIATE_TEST_SUITE_P(Cases, Example, ::testing::ValuesIn(kExampleCases),
                         [](const ::testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.name); });

TEST(Example, RefusesAStreamWithoutDelimiters)
{
    const std::string recorder = RecorderPath();
    if (!FileExists(recorder))
        GTEST_SKIP() << recorder << " is not built";
    TempFile out(".mp4");
    // An ADTS file is no video stream: refused with a message, nothing written.
    const CommandResult r = interop::Run(Quote(recorder) + " " + Quote(DataPath("aac.adts")) + " " + Quote(out.path));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("access-unit delimiter"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(out.path));
    EXPECT_NE(interop::Run(Quote(recorder)).status, 0) << "no arguments must be an error";
}

TEST(Example, HelpInEitherFormPrintsTheUsage)
{
    const std::string recorder = RecorderPath();
    if (!FileExists(recorder))
        GTEST_SKIP() << recorder << " is not built";
    const CommandResult shortForm = interop::Run(Quote(recorder) + " -h");
    ASSERT_EQ(shortForm.status, 0);
    // rfind() with position 0 can match only at the start, so this checks that the output begins
    // with the usage line.
    EXPECT_EQ(shortForm.out.rfind("usage: kvmp4_record", 0), 0u) << shortForm.out;
    // Each string starts with a space because it is appended directly to the quoted path. Help
    // must win after another flag and also before a lone path.
    for (const char* args : {" --help", " -s --help", " --help video.264"}) {
        const CommandResult r = interop::Run(Quote(recorder) + args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        EXPECT_EQ(r.out, shortForm.out) << args;
        EXPECT_EQ(r.err, "") << args;
    }
}

// A recording that cannot be created: the tool names the file and the reason.
TEST(Example, FailedCreationNamesThePathAndTheReason)
{
    const std::string recorder = RecorderPath();
    if (!FileExists(recorder))
        GTEST_SKIP() << recorder << " is not built";
    // The destructor removes the tree however the test ends; the error_code overload keeps a
    // failed removal from throwing there.
    const struct Dir {
        std::string path = TempPath("_dir");
        ~Dir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } dir;
    // Directories where the output and the journal would go (the journal's
    // not empty, so that the failed creation cannot remove it).
    std::filesystem::create_directories(dir.path + "/out.mp4.info/keep");
    std::filesystem::create_directories(dir.path + "/taken.mp4");
    const struct {
        // Joined directly to the next quoted path, hence the space after -j.
        const char* options;
        std::string output, line;
    } cases[] = {
        {"", dir.path + "/no/such/dir/out.mp4",
         "cannot create " + dir.path + "/no/such/dir/out.mp4: No such file or directory"},
        {"", dir.path + "/taken.mp4", "cannot create " + dir.path + "/taken.mp4: Is a directory"},
        {"-j ", dir.path + "/out.mp4", "cannot create " + dir.path + "/out.mp4.info: Is a directory"},
    };
    for (const auto& c : cases) {
        const CommandResult r = interop::Run(Quote(recorder) + " " + c.options + Quote(DataPath("h264.264")) + " " +
                                             Quote(c.output));
        EXPECT_NE(r.status, 0) << c.output;
        // The newline pins the end of the message: nothing may follow the reason.
        EXPECT_NE(r.err.find("kvmp4_record: " + c.line + "\n"), std::string::npos) << r.err;
    }
    // Concerns the -j case, where the output's own path was free and only the journal's was
    // blocked.
    EXPECT_FALSE(FileExists(dir.path + "/out.mp4")) << "the probe leaves no file behind";
}

}  // namespace

// The host runner's command line: refusals, EEPROM file handling, defaults.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "tests/support/run_process.hpp"

using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Starts the simulator as a separate process in every test and judges it from outside: by exit
// status, standard output, standard error and the files it leaves. Refusals go through one table
// of cases and one shared test body, while the later tests set up their own files and options.
// What happened inside the simulated device is read from the JSON that --state prints. Files are
// made in a TempDir local to the test, so no test depends on another having run first.
const std::string sim = testing_support::sim_program;

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. In the
// refusal test a count of 1, together with the ban on control bytes before the last byte, means
// the message must end with its newline.
int lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// One row of the refusal table. Rows are filled by position, so a change in the order of the
// fields has to be carried through to all of them.
struct Refusal {
    // Becomes the last part of the test's name, where gtest accepts only letters, digits and
    // underscores and wants no duplicates.
    const char* name;
    std::vector<std::string> args;
    // nullopt adds no --keys at all, which differs from an empty string: that would still write an
    // empty file and pass it.
    std::optional<std::string> script;  // written to a file and passed with --keys when set
    const char* message;                // part of the one-line message
};

// A blank layout marker: a run that went ahead would initialise it.
std::string marker_zero_image() { return std::string(256, '\0'); }

// gtest finds this through the namespace of Refusal, so the two must stay together. It makes a
// failing case print its name instead of a dump of the object's bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Holds no set-up of its own; it ties the parameter type to the name that TEST_P and the
// instantiation share.
class RunnerRefuses : public ::testing::TestWithParam<Refusal> {};

// Gives the runner a valid screen and EEPROM path plus the row's bad input, then checks both the
// message and that nothing was touched. The valid files are there so that a run which started by
// mistake would leave a trace.
TEST_P(RunnerRefuses, WithOneLineAndStatusTwoBeforeRunning) {
    const Refusal& c = GetParam();
    const TempDir dir;
    const std::string screen = dir / "screen.png", eeprom = dir / "eeprom.bin";
    // 256 bytes is the size the runner accepts, so this file gives no reason for a refusal itself.
    // A completed run would store 3 at address 0, which the comparison at the end would notice.
    write_file(eeprom, marker_zero_image());
    // The case's own options come last and replace these.
    std::vector<std::string> args = {"--screen", screen, "--eeprom", eeprom};
    if (c.script) {
        write_file(dir / "keys", *c.script);
        args.push_back("--keys");
        args.push_back(dir / "keys");
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_program(sim, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Control bytes in what the message quotes reach the terminal escaped.
    for (std::size_t i = 0; i + 1 < r.err.size(); ++i)
        EXPECT_FALSE(static_cast<unsigned char>(r.err[i]) < 0x20 || r.err[i] == 0x7F) << "byte " << i << ": " << r.err;
    EXPECT_TRUE(r.out.empty());
    // The test never creates this file, so the check counts on read_file giving an empty string
    // for a missing one.
    EXPECT_TRUE(read_file(screen).empty()) << "nothing may run after a refusal";
    EXPECT_EQ(read_file(eeprom), marker_zero_image()) << "the EEPROM file is left as it was";
}

// Folders no one may create a file in, even a privileged user.
const char* const unwritable_folder = "/proc";

INSTANTIATE_TEST_SUITE_P(
    BadInput, RunnerRefuses,
    ::testing::Values(
        Refusal{"UnknownOption", {"--frobnicate"}, std::nullopt, "unknown option '--frobnicate'"},
        Refusal{"MissingValue", {"--ms"}, std::nullopt, "--ms needs"},
        Refusal{"BadMs", {"--ms", "12x"}, std::nullopt, "--ms: '12x'"},
        Refusal{"ZeroMs", {"--ms", "0"}, std::nullopt, "--ms: '0'"},
        Refusal{"BothEepromOptions", {"--eeprom", "/tmp/x.bin", "--no-eeprom"}, std::nullopt, "exclude each other"},
        Refusal{"ImageOnHostRun", {"--image", "x.elf"}, std::nullopt, "unknown option '--image'"},
        Refusal{"MissingScript", {"--keys", "/nonexistent/keys"}, std::nullopt,
                "cannot read key script '/nonexistent/keys': No such file"},
        Refusal{"ScriptIsAFolder", {"--keys", "/tmp"}, std::nullopt, "cannot read key script '/tmp': Is a directory"},
        Refusal{"ScriptCannotBeRead", {"--keys", "/proc/self/mem"}, std::nullopt,
                "cannot read key script '/proc/self/mem': Input/output error"},
        Refusal{"EmptyScriptName", {"--keys", ""}, std::nullopt, "--keys: empty file name"},
        Refusal{"UnknownKey", {}, "wait 3000\ntap select\n", "line 2: unknown key 'select'"},
        Refusal{"UnknownStep", {}, "press up\n", "line 1: unknown step 'press'"},
        Refusal{"BadWait", {}, "wait soon\n", "line 1: 'soon' is not a number"},
        Refusal{"BadRepeat", {}, "tap up*0\n", "line 1: '0' is not a repeat count"},
        Refusal{"HoldWithoutTime", {}, "hold up\n", "line 1: hold takes a key and a number"},
        // Sums of steps are checked before they are added: no wrap past 2^64.
        Refusal{"WaitsPastTheLimit", {}, "wait 10\nwait 18446744073709551610\n", "line 2: script runs longer than 24 hours"},
        Refusal{"HoldPastTheLimit", {}, "wait 3000\nhold up 18446744073709551615\n", "line 2: script runs longer"},
        Refusal{"TapsPastTheLimit", {}, "tap up*100000\ntap up*100000\ntap up*100000\ntap up*100000\n",
                "line 4: script runs longer than 24 hours"},
        Refusal{"NulInAStep", {}, std::string("wa\0it 10\n", 9), "line 1: unknown step 'wa\\x00it'"},
        Refusal{"ControlBytesInAnOption", {"--ms", "1\x1b[2J\r"}, std::nullopt, "--ms: '1\\x1b[2J\\r'"},
        Refusal{"EmptyEepromName", {"--eeprom", ""}, std::nullopt, "--eeprom: empty file name"},
        Refusal{"EepromIsAFolder", {"--eeprom", "/tmp"}, std::nullopt, "cannot read EEPROM file '/tmp': Is a directory"},
        Refusal{"EepromIsADevice", {"--eeprom", "/dev/zero"}, std::nullopt, "'/dev/zero': not a regular file"},
        Refusal{"EepromFolderUnwritable", {"--eeprom", std::string(unwritable_folder) + "/wavegen.bin"}, std::nullopt,
                "cannot write EEPROM file '/proc/wavegen.bin' back: cannot create a file in folder '/proc'"},
        Refusal{"EmptyScreenName", {"--screen", ""}, std::nullopt, "--screen: empty file name"},
        Refusal{"ScreenFolderMissing", {"--screen", "/nonexistent/s.png"}, std::nullopt,
                "--screen: cannot write '/nonexistent/s.png': folder '/nonexistent': No such file"},
        Refusal{"ScopeFolderUnwritable", {"--scope", std::string(unwritable_folder) + "/scope.png"}, std::nullopt,
                "--scope: cannot write '/proc/scope.png': cannot create a file in folder '/proc'"},
        Refusal{"TraceIsAFolder", {"--trace", "/tmp"}, std::nullopt, "--trace: cannot write '/tmp': Is a directory"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// A file of the wrong size is neither padded nor cut. Its bytes are all 3, the value a finished
// run stores at address 0, so a plausible first byte does not make up for the 98 per cent...
TEST(RunnerEeprom, RefusesFileOfWrongSizeAndLeavesItAlone) {
    const TempDir dir;
    const std::string path = dir / "eeprom.bin";
    const std::string short_file(100, '\x03');
    write_file(path, short_file);
    const ProcessResult r = run_program(sim, {"--eeprom", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("has 100 bytes, expected 256"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path), short_file);
}

// Checks only the status and the single line; the wording for a folder is covered by the
// EepromIsAFolder row.
TEST(RunnerEeprom, UnreadableFileIsRefused) {
    const TempDir dir;
    // A directory cannot be read as an EEPROM image.
    const ProcessResult r = run_program(sim, {"--eeprom", dir.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines(r.err), 1) << r.err;
}

// A path that does not exist is a valid start, unlike one that cannot be read. The test follows
// the stored defaults along two ways out of the runner, the file and the JSON state, and expects
// the same bytes in both.
TEST(RunnerEeprom, MissingFileStartsBlankAndReceivesTheDefaults) {
    const TempDir dir;
    const std::string path = dir / "eeprom.bin";
    const ProcessResult r = run_program(sim, {"--eeprom", path, "--ms", "3000", "--state"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = read_file(path);
    // Has to stop the test on failure, since the loops below index up to 255.
    ASSERT_EQ(bytes.size(), 256u);
    // Values for addresses 0 to 19; from 20 on the image must still read 0xFF, as blank memory
    // does.
    const unsigned char expect[20] = {3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 5, 2, 0, 80, 0, 0xFF, 0xFF, 0xFF, 0, 5, 2, 50};
    // The cast matters where char is signed: a stored 0xFF would otherwise compare as -1 against
    // 255.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(static_cast<unsigned char>(bytes[i]), expect[i]) << "address " << i;
    for (int i = 20; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(bytes[i]), 0xFF) << "address " << i;
    // No temporary file is left behind.
    const ProcessResult ls = run_program("/bin/ls", {"-A", dir.path()});
    // The -A option lists names that begin with a dot too, so a hidden temporary file would also
    // show.
    EXPECT_EQ(ls.out, "eeprom.bin\n");
    const auto state = nlohmann::json::parse(r.out);
    // The state writes two hex digits per byte, so 40 characters cover the same 20 addresses. The
    // decimal 80 at address 11 appears as 50, and the 50 at address 19 as 32.
    EXPECT_EQ(state["eeprom"].get<std::string>().substr(0, 40), "03ffffffffff000005020050" "00ffffff00050232");
}

// Uses lstat so that a link is reported as a link and not as its target. A failed call gives 0,
// which matches none of the modes or types expected below.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The refusal is expected from any user, even a privileged one whom mode 0444 would not stop from
// writing. It must also come before the run, hence the empty output.
TEST(RunnerEeprom, ReadOnlyFileIsRefusedUnlessTheRunIsReadOnly) {
    const TempDir dir;
    const std::string path = dir / "eeprom.bin";
    write_file(path, marker_zero_image());
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ProcessResult r = run_program(sim, {"--eeprom", path, "--state"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("EEPROM file '" + path + "' is read-only"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(read_file(path), marker_zero_image());

    // Read-only runs read the file and never write it, whatever its mode.
    for (const mode_t mode : {0444, 0644}) {
        // Mode 0644 is the telling case: the file could be written, so only the option keeps it
        // unchanged.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        r = run_program(sim, {"--eeprom", path, "--eeprom-readonly", "--state"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The device was initialised during the run; the file was not touched.
        EXPECT_EQ(nlohmann::json::parse(r.out)["eeprom"].get<std::string>().substr(0, 2), "03");
        EXPECT_EQ(read_file(path), marker_zero_image());
        // The mask drops the file type bits that lstat also returns and keeps the permission bits.
        EXPECT_EQ(mode_of(path) & 07777, mode);
    }
    const ProcessResult ls = run_program("/bin/ls", {"-A", dir.path()});
    EXPECT_EQ(ls.out, "eeprom.bin\n");

    // Without a file there is nothing to protect, so the pair of options is refused instead of
    // ignored.
    r = run_program(sim, {"--eeprom-readonly", "--no-eeprom"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--eeprom-readonly needs --eeprom FILE"), std::string::npos) << r.err;
}

// Saving by putting a new file at the given path would turn the link into a plain file, and a new
// file could lose the old mode. The test checks for both, first with an existing target and then
// with a link that leads nowhere yet.
TEST(RunnerEeprom, WriteBackReplacesTheTargetOfALinkAndKeepsItsMode) {
    const TempDir dir;
    ASSERT_EQ(::mkdir((dir / "store").c_str(), 0755), 0);
    const std::string target = dir / "store/eeprom.bin", link = dir / "eeprom.bin";
    write_file(target, marker_zero_image());
    // 0640 differs from the 0644 that a new file gets under the common umask 022, so a mode that
    // was not carried over shows.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // The link text is relative and resolves from the link's own folder, not from the folder the
    // runner starts in.
    ASSERT_EQ(::symlink("store/eeprom.bin", link.c_str()), 0);
    const ProcessResult r = run_program(sim, {"--eeprom", link, "--ms", "3000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISLNK(mode_of(link))) << "the link stays a link";
    const std::string bytes = read_file(target);
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_EQ(bytes[0], '\x03') << "the defaults went to the link's target";
    EXPECT_EQ(mode_of(target) & 07777, 0640u);
    // A temporary file would be left beside the target, not beside the link, so this folder is the
    // one to list.
    EXPECT_EQ(run_program("/bin/ls", {"-A", dir / "store"}).out, "eeprom.bin\n");

    // A link to a file not made yet: the file is made where the link leads.
    const std::string fresh = dir / "fresh.bin";
    ASSERT_EQ(::symlink("store/fresh.bin", fresh.c_str()), 0);
    ASSERT_EQ(run_program(sim, {"--eeprom", fresh, "--ms", "3000"}).status, 0);
    EXPECT_TRUE(S_ISLNK(mode_of(fresh)));
    // substr(0, 1) is valid on an empty string, so a file that was not made fails the comparison
    // without an out-of-range access.
    EXPECT_EQ(read_file(dir / "store/fresh.bin").substr(0, 1), "\x03");
}

TEST(RunnerOutputs, TraceMayGoToAPipe) {
    // /dev/stdout on a pipe is a link the file system cannot follow by name.
    FILE* p = ::popen((testing_support::shell_quote(sim) + " --no-eeprom --trace /dev/stdout").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // Reads to the end before closing; closing early could end the runner with a broken pipe while
    // it still writes the trace.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose returns a wait status, from which the exit code has to be extracted.
    EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the header as a prefix.
    EXPECT_EQ(out.rfind("t_s,signal,code,volts\n", 0), 0u) << out.substr(0, 200);
}

// Passes no --ms, so it also fixes the default run time of 3000 ms. The register values and the
// frequencies derived from them are checked side by side.
TEST(RunnerState, DefaultsAtTheOutputsAndOnThePanel) {
    const ProcessResult r = run_program(sim, {"--no-eeprom", "--state"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto s = nlohmann::json::parse(r.out);
    EXPECT_NEAR(s["t_ms"].get<double>(), 3000.0, 1.0);
    EXPECT_EQ(s["settings"]["wave"]["freq"], 5);
    EXPECT_EQ(s["settings"]["wave"]["codeNum"], 256);
    EXPECT_EQ(s["menu"]["page"], 0);
    EXPECT_EQ(s["menu"]["item"], 0);
    EXPECT_NE(s["store"]["atcworkflag"], 0);
    EXPECT_TRUE(s["eeprom"].is_null());
    EXPECT_EQ(s["dac_out"]["streaming"], true);
    // The counter takes 374 + 1 = 375 ticks per sample, and 256 samples make 96,000 ticks per
    // period. At 500 Hz that is a 48 MHz timer clock.
    EXPECT_EQ(s["dac_out"]["tim3_arr"], 374);
    EXPECT_EQ(s["dac_out"]["samples"], 256);
    EXPECT_EQ(s["dac_out"]["table"].size(), 256u);
    EXPECT_NEAR(s["dac_out"]["out_hz"].get<double>(), 500.0, 0.01);
    // The PWM reaches the same period another way: (959 + 1) * (99 + 1) = 96,000 ticks. A compare
    // value of 50 out of 100 gives the 50% duty.
    EXPECT_EQ(s["pwm_out"]["psc"], 959);
    EXPECT_EQ(s["pwm_out"]["arr"], 99);
    EXPECT_EQ(s["pwm_out"]["ccr"], 50);
    EXPECT_NEAR(s["pwm_out"]["out_hz"].get<double>(), 500.0, 0.01);
    EXPECT_NEAR(s["pwm_out"]["duty_pct"].get<double>(), 50.0, 0.01);
    EXPECT_EQ(s["panel"]["on"], true);
    EXPECT_EQ(s["panel"]["inverted"], true);
    EXPECT_TRUE(s["panel"]["rule_breaks"].empty()) << s["panel"]["rule_breaks"].dump();
    // Only the length of the digest is fixed, 32 bytes as hex, so a changed picture does not break
    // this test.
    EXPECT_EQ(s["panel"]["frame_sha256"].get<std::string>().size(), 64u);
}

TEST(RunnerOutputs, WritesScreenScopeAndTrace) {
    const TempDir dir;
    const ProcessResult r = run_program(sim, {"--no-eeprom", "--screen", dir / "s.png", "--scale", "2", "--scope",
                                              dir / "scope.png", "--trace", dir / "t.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = read_file(dir / "s.png");
    // The header fields read below end at byte 23, so a shorter file must stop the test here.
    ASSERT_GT(png.size(), 24u);
    // Byte 0 of a PNG is the non-text byte 0x89; the letters follow it.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // PNG header: width and height (big-endian) at bytes 16..23.
    auto be32 = [&](std::size_t o) {
        // Each byte is made unsigned before the shift, or values from 0x80 up could spread their
        // sign into the higher bits.
        return (static_cast<unsigned char>(png[o]) << 24) | (static_cast<unsigned char>(png[o + 1]) << 16) |
               (static_cast<unsigned char>(png[o + 2]) << 8) | static_cast<unsigned char>(png[o + 3]);
    };
    // The panel is 240 pixels wide and high, doubled by --scale 2.
    EXPECT_EQ(be32(16), 480u);
    EXPECT_EQ(be32(20), 480u);
    EXPECT_EQ(read_file(dir / "scope.png").substr(1, 3), "PNG");
    const std::string csv = read_file(dir / "t.csv");
    EXPECT_EQ(csv.rfind("t_s,signal,code,volts\n", 0), 0u);
    EXPECT_NE(csv.find(",dac,"), std::string::npos);
    // Both levels must occur, which shows that the output switches and does not rest at one of
    // them.
    EXPECT_NE(csv.find(",pwm,1,3.3"), std::string::npos);
    EXPECT_NE(csv.find(",pwm,0,0.0"), std::string::npos);
}

}  // namespace

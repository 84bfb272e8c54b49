// Key scripts with expectations on the host runner: the exit status, the
// messages with file and line, the pictures and the JUnit report.
#include <gtest/gtest.h>

#include <cairo.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/png.hpp"
#include "tests/support/run_process.hpp"

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::read_png;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Writes key scripts into a temporary folder, runs the simulator on them and compares its verdict.
// The exit status sorts the outcomes: 0 when the expectations hold, 1 when the script ran but one
// failed, and 2 when the script or its options were refused before the run. File names inside a
// script are resolved from the script's folder, so the tests put pictures and EEPROM images beside
// it. The final device state and the written pictures show how far a run got.
const std::string sim = testing_support::sim_program;

// Moves on by one character after each hit, so overlapping hits count as well: "aa" occurs twice
// in "aaa".
int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Defaults after start-up: sine, 5 x 10^2 Hz on both outputs.
const char* const defaults =
    "wait 3000\n"
    "expect settings.wave.freq == 5\n"
    "expect dac_out.out_hz ~ 500 0.5%\n"
    "expect pwm_out.duty_pct == 50\n"
    "expect panel.on == true\n"
    "expect eeprom != null\n";

// Silence is part of the result: a run whose expectations hold writes nothing to standard error.
TEST(ScenarioCli, PassingExpectationsExitZero) {
    const TempDir dir;
    write_file(dir / "ok.keys", defaults);
    const auto r = run_program(sim, {"--keys", dir / "ok.keys"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// Runs one script twice. First all of its failures are collected and the later steps still take
// effect; then --stop-on-failure ends the run at the first one.
TEST(ScenarioCli, FailuresNameFileAndLineAndTheRunGoesOn) {
    const TempDir dir;
    write_file(dir / "bad.keys", std::string(defaults) +
                                     "expect settings.wave.freq == 6\n"       // line 7
                                     "expect dac_out.out_hz ~ 1000 1%\n"      // line 8
                                     "tap page\n"
                                     "wait-until menu.page == 7 300\n"        // line 10
                                     "expect menu.page == 1\n");             // line 11: holds after the time-out
    const auto r = run_program(sim, {"--keys", dir / "bad.keys", "--state"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string f = dir / "bad.keys";
    // Expectations take no simulated time, so the clock still shows the 3,000 ms of the first
    // wait.
    EXPECT_NE(r.err.find(f + ":7: expected settings.wave.freq == 6, got 5 (at 3,000 ms)\n"), std::string::npos) << r.err;
    // The tolerance is relative to the wanted value: 1% of 1000 gives the range 990 to 1010.
    EXPECT_NE(r.err.find(f + ":8: expected dac_out.out_hz ~ 1000 1% (990..1010), got 500"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(f + ":10: expected menu.page == 7 within 300 ms, got "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(":11:"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "expected"), 3) << r.err;
    // The outputs are still written: the state after the whole script.
    const auto state = nlohmann::json::parse(r.out);
    EXPECT_EQ(state["menu"]["page"], 1);
    // 3000 for the wait, 250 for the tap and 300 for the wait that times out make 3550 ms; the run
    // continues a little after the last step.
    EXPECT_GT(state["t_ms"].get<double>(), 3550.0);

    const auto stop = run_program(sim, {"--keys", dir / "bad.keys", "--state", "--stop-on-failure"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(count(stop.err, "expected"), 1) << stop.err;
    // The state is still printed after an early stop, and its time shows that neither the tap nor
    // the closing half second was run.
    EXPECT_NEAR(nlohmann::json::parse(stop.out)["t_ms"].get<double>(), 3000.0, 1.0);
}

TEST(ScenarioCli, WaitUntilGoesOnWhenTheConditionHolds) {
    const TempDir dir;
    // The page changes well within the time-out; the run then ends half a
    // second after the last step, not at the time-out.
    write_file(dir / "w.keys", "wait 3000\ntap page\nwait-until menu.page == 1 5000\nexpect menu.page == 1\n"
                               "tap page\nwait-until menu.page == 0 5000\n");
    const auto r = run_program(sim, {"--keys", dir / "w.keys", "--state"});
    EXPECT_EQ(r.status, 0) << r.err;
    const double t = nlohmann::json::parse(r.out)["t_ms"].get<double>();
    // The lower bound adds up the fixed parts: 3000 + 250 for the first tap, 250 for the second
    // and 500 at the end, 4000 ms in all. Waiting for the page comes on top.
    EXPECT_GT(t, 3250.0 + 250.0 + 500.0);
    // Had even one wait used its full 5000 ms, the time would be past 8000.
    EXPECT_LT(t, 6000.0);
}

// Names and value types are checked against the shape of the state, so a misspelt path ends with
// status 2 and is not counted as a failed expectation.
TEST(ScenarioCli, PathsAndTypesAreCheckedBeforeTheRun) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"expect settings.wave.frq == 5\n", ":1: the state has no value 'settings.wave.frq'"},
        {"expect settings.wave == 5\n", ":1: 'settings.wave' is a group of values: settings.wave.freq, "},
        {"expect panel.rule_breaks == 0\n", ":1: 'panel.rule_breaks' is a list"},
        {"expect panel.on == 1\n", ":1: panel.on is true or false, not '1'"},
        {"expect menu.page == first\n", ":1: menu.page is a number: 'first' is not"},
        {"wait 5\nwait-until menu.page ~ 1 2 100\nexpect panel.frame_sha256 < 3\n", ":3: panel.frame_sha256 is a word"},
    };
    for (const auto& [text, message] : cases) {
        const TempDir dir;
        write_file(dir / "s.keys", text);
        const auto r = run_program(sim, {"--keys", dir / "s.keys"});
        EXPECT_EQ(r.status, 2) << text;
        // The / joins folder and file first and + then appends the message, so the text sought
        // starts with the script's path and line.
        EXPECT_NE(r.err.find(dir / "s.keys" + message), std::string::npos) << text << " gave: " << r.err;
    }
}

TEST(ScenarioCli, WrittenPicturesNeverReplaceAnInput) {
    const TempDir dir;
    // One byte is no valid PNG, but it is enough here: the refusals concern file names, and the
    // content only serves to show an overwrite.
    write_file(dir / "ref.png", "x");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"screenshot s.keys\n", "'" + dir / "s.keys' would replace the key script"},
        {"screenshot ref.png\nexpect-screen ref.png\n", "'" + dir / "ref.png' would replace the reference of line 2"},
        {"expect-screen ref.png\nexpect-screen ref.actual.png\n", "would replace the reference of line 2"},
        {"screenshot /tmp/x.png\n", "a picture's file name is relative to the script's folder"},
        {"screenshot nowhere/x.png\n", "screenshot: cannot write"},
    };
    for (const auto& [text, message] : cases) {
        write_file(dir / "s.keys", text);
        const auto r = run_program(sim, {"--keys", dir / "s.keys"});
        EXPECT_EQ(r.status, 2) << text;
        EXPECT_NE(r.err.find(message), std::string::npos) << text << " gave: " << r.err;
    }
    EXPECT_EQ(read_file(dir / "ref.png"), "x");
    write_file(dir / "s.keys", "screenshot end.png\n");
    // Here two outputs share a name, one from the script and one from the command line, and one
    // would overwrite the other.
    const auto both = run_program(sim, {"--keys", dir / "s.keys", "--screen", dir / "end.png"});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("end.png' is also the --screen file"), std::string::npos) << both.err;
}

// Takes a screenshot as the reference, matches it, then alters a known block of it to check the
// count, the bounds, the two pictures written on a mismatch and the tolerance.
TEST(ScenarioCli, ExpectScreenAgainstTheRunnersOwnScreenshot) {
    const TempDir dir;
    // The folder must exist beforehand, since a screenshot into a missing one is refused.
    ASSERT_EQ(::mkdir((dir / "pics").c_str(), 0755), 0);
    // Relative to the script's folder, wherever the run starts.
    write_file(dir / "shot.keys", "wait 3000\nscreenshot pics/start.png\n");
    const auto shot = run_program(sim, {"--keys", dir / "shot.keys"});
    ASSERT_EQ(shot.status, 0) << shot.err;
    // Keeps the untouched pixels in memory, because the file itself is altered further down.
    const auto pic = read_png(dir / "pics/start.png");
    ASSERT_EQ(pic.w, 240);

    write_file(dir / "check.keys", "wait 3000\nexpect-screen pics/start.png\n");
    const auto same = run_program(sim, {"--keys", dir / "check.keys"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_FALSE(file_exists(dir / "pics/start.diff.png"));

    // A 10 x 4 block of the reference changed by 20 in red.
    cairo_surface_t* s = cairo_image_surface_create_from_png((dir / "pics/start.png").c_str());
    // cairo wants pending drawing flushed before the pixels are accessed directly, and the surface
    // marked dirty afterwards.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    // Rows may be padded, so the row offset is counted in bytes by the stride and not by the
    // width.
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 100; y < 104; ++y)
        for (int x = 30; x < 40; ++x) {
            auto& px = reinterpret_cast<std::uint32_t*>(data + y * stride)[x];
            const std::uint32_t r = (px >> 16) & 0xFF;
            // Bright values go down and dark ones up, for example 255 to 235 and 0 to 20. The
            // change is exactly 20 without leaving the range 0 to 255 or spilling into other
            // channels.
            px = (px & 0xFF00FFFFu) | ((r >= 128 ? r - 20 : r + 20) << 16);
        }
    cairo_surface_mark_dirty(s);
    ASSERT_EQ(cairo_surface_write_to_png(s, (dir / "pics/start.png").c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);

    const auto changed = run_program(sim, {"--keys", dir / "check.keys"});
    EXPECT_EQ(changed.status, 1);
    // 10 * 4 pixels make the 40, and both ends of the reported ranges are included.
    EXPECT_NE(changed.err.find(dir / "check.keys:2: expected the screen to match '" + (dir / "") +
                               "pics/start.png', got 40 pixels different in x 30..39, y 100..103"),
              std::string::npos)
        << changed.err;
    const auto actual = read_png(dir / "pics/start.actual.png");
    const auto diff = read_png(dir / "pics/start.diff.png");
    ASSERT_EQ(actual.w, 240);
    ASSERT_EQ(diff.w, 240);
    // The second run must reproduce the first picture pixel for pixel; only the reference was
    // changed.
    EXPECT_EQ(actual.px, pic.px);
    int red = 0;
    for (auto px : diff.px) red += px == 0xFF0000u;
    // An exact count shows that pure red marks the changed pixels and nothing else in the
    // difference picture.
    EXPECT_EQ(red, 40);
    EXPECT_EQ(diff.at(35, 101), 0xFF0000u);

    // Within a tolerance of 20 per channel it matches.
    write_file(dir / "loose.keys", "wait 3000\nexpect-screen pics/start.png 20\n");
    // The limit is inclusive: a difference of exactly 20 still passes.
    EXPECT_EQ(run_program(sim, {"--keys", dir / "loose.keys"}).status, 0);
}

// Lets an independent XML parser read the report, so a missing escape shows up as a parse error or
// a wrong name.
TEST(ScenarioCli, JunitReportReadsBackAsXml) {
    if (std::system("python3 -c 'import xml.etree.ElementTree' 2>/dev/null") != 0) GTEST_SKIP() << "needs python3";
    const TempDir dir;
    // The name holds a space, & and angle brackets, which have to survive both the command line
    // and the XML. Both added expectations fail, to see whether each gets its own entry.
    write_file(dir / "j & <k>.keys", std::string(defaults) + "expect settings.wave.freq == 6\nexpect menu.item != 0\n");
    const auto r = run_program(sim, {"--keys", dir / "j & <k>.keys", "--junit", dir / "report.xml"});
    EXPECT_EQ(r.status, 1);
    write_file(dir / "read.py",
               "import sys, xml.etree.ElementTree as E\n"
               "root = E.parse(sys.argv[1]).getroot()\n"
               "cases = root.findall('./testsuite/testcase')\n"
               "print(root.tag, len(cases), cases[0].get('name'), cases[0].get('classname'))\n"
               "for f in cases[0].findall('failure'): print(f.get('message'))\n");
    const auto py = run_program("python3", {dir / "read.py", dir / "report.xml"});
    ASSERT_EQ(py.status, 0) << py.err;
    // One script makes one test case, named after the file without its .keys ending, with a
    // separate failure element for each failed expectation.
    EXPECT_EQ(py.out,
              "testsuites 1 j & <k> wavegen-sim.scenarios\n"
              "expected settings.wave.freq == 6, got 5 (at 3,000 ms)\n"
              "expected menu.item != 0, got 0 (at 3,000 ms)\n");

    write_file(dir / "ok.keys", defaults);
    ASSERT_EQ(run_program(sim, {"--keys", dir / "ok.keys", "--junit", dir / "ok.xml"}).status, 0);
    const auto ok = run_program("python3", {dir / "read.py", dir / "ok.xml"});
    // A passing script is still listed as a case, with no failure line after it.
    EXPECT_EQ(ok.out, "testsuites 1 ok wavegen-sim.scenarios\n");
}

}  // namespace

namespace {

// Covers the eeprom step, whose file must be usable before the device starts.
TEST(ScenarioCli, SetUpLinesAreCheckedBeforeTheRun) {
    const TempDir dir;
    // One byte short of the accepted size, so a check for merely roughly the right length would
    // not do.
    write_file(dir / "short.bin", std::string(255, '\xFF'));
    ASSERT_EQ(::mkdir((dir / "folder.bin").c_str(), 0755), 0);
    // Entry i belongs to script i in the list below, so both lists must keep the same order and
    // length. The second member holds extra options, needed only where script and command line
    // contradict each other.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"short.bin' has 255 bytes, expected 256", {}},
        {"cannot read EEPROM file '" + dir / "missing.bin': No such file or directory", {}},
        {"cannot read EEPROM file '" + dir / "folder.bin': not a regular file", {}},
        {"eeprom takes a file name relative to the script's folder", {}},
        {"the script sets up the EEPROM ('eeprom none'): leave out --no-eeprom", {"--no-eeprom"}},
    };
    const char* const scripts[] = {"eeprom short.bin\n", "eeprom missing.bin\n", "eeprom folder.bin\n",
                                   "eeprom /tmp/e.bin\n", "eeprom none\n"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        write_file(dir / "s.keys", scripts[i]);
        std::vector<std::string> args = {"--keys", dir / "s.keys"};
        args.insert(args.end(), cases[i].second.begin(), cases[i].second.end());
        const auto r = run_program(sim, args);
        EXPECT_EQ(r.status, 2) << scripts[i];
        EXPECT_NE(r.err.find(dir / "s.keys:1: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(cases[i].first), std::string::npos) << scripts[i] << " gave: " << r.err;
    }
}

// The script's EEPROM file is read, never written back.
TEST(ScenarioCli, ScriptEepromFileStaysAsItWas) {
    const TempDir dir;
    // A valid image of blank memory. The firmware stores its defaults over it during the run, so a
    // write-back would change the file.
    const std::string blank(256, '\xFF');
    write_file(dir / "blank.bin", blank);
    write_file(dir / "s.keys", "eeprom blank.bin\nwait 3000\nexpect eeprom != null\n");
    const auto r = run_program(sim, {"--keys", dir / "s.keys", "--state"});
    // Must stop the test on failure, since the output is parsed as JSON next.
    ASSERT_EQ(r.status, 0) << r.err;
    // The firmware wrote its defaults to the EEPROM on the board, not to the file.
    EXPECT_NE(nlohmann::json::parse(r.out)["eeprom"].get<std::string>().substr(0, 2), "ff");
    // No --eeprom-readonly is passed: a file named in the script is protected without it, unlike
    // one given with --eeprom.
    EXPECT_EQ(read_file(dir / "blank.bin"), blank);
}

}  // namespace

// --coverage and --timeline on the real image: what they record, and that
// recording it changes nothing of the run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <regex>
#include <sstream>

#include "tests/support/run_process.hpp"

namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

// Starts the emulator as a separate process on the chip image and judges it by its exit status,
// its printed text and the files it leaves. The fixture gives each test its own directory with one
// key script, and its run() puts the shared options ahead of the test's own. The coverage test
// reads the tracefile back through parse_lcov() and picks source files with ending(), while the
// timeline test walks the JSON events in file order. The remaining tests compare a recorded run
// with a plain one and check refused options.
const std::string emu = testing_support::emu_program;
const std::string image = testing_support::chip_image;

class ImageRecords : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_IMAGE();
        // Other tests lean on this script: its length sets the SysTick count the timeline test
        // expects, and the coverage test looks for the file's stem, k, in the TN line.
        write_file(dir / "k.keys", "wait 3000\nhold next 200\nhold up 200\n");
    }
    testing_support::ProcessResult run(std::vector<std::string> more) {
        std::vector<std::string> args = {"--image", image, "--keys", dir / "k.keys", "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        return run_program(emu, args);
    }
    TempDir dir;
};

// The records of one source file in an lcov tracefile: FNDA and DA lines.
struct FileRecord {
    std::map<std::string, int> functions;  // name, count
    std::map<int, int> lines;             // line, count
};

std::map<std::string, FileRecord> parse_lcov(const std::string& text) {
    std::map<std::string, FileRecord> files;
    std::istringstream in(text);
    // The file the next records belong to; null until the first SF line, so a TN line ahead of it
    // is passed over.
    FileRecord* f = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SF:", 0) == 0) f = &files[line.substr(3)];
        if (!f) continue;
        if (line.rfind("FNDA:", 0) == 0) {
            const auto comma = line.find(',');
            // FNDA puts the count first: "FNDA:1,Key_Scan" gives functions["Key_Scan"] = 1. DA
            // below is the other way round: "DA:120,3" gives lines[120] = 3. Splitting at the
            // first comma keeps later commas in a function's name.
            f->functions[line.substr(comma + 1)] = std::stoi(line.substr(5, comma - 5));
        } else if (line.rfind("DA:", 0) == 0) {
            const auto comma = line.find(',');
            f->lines[std::stoi(line.substr(3, comma - 3))] = std::stoi(line.substr(comma + 1));
        }
    }
    return files;
}

// Returns the first match in path order, or null. The pointer leads into the caller's map, which
// must outlive it. The size test comes first because the unsigned subtraction would wrap for a
// path shorter than the tail, and compare() would then throw.
const FileRecord* ending(const std::map<std::string, FileRecord>& files, const std::string& tail) {
    for (const auto& [path, f] : files)
        if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) return &f;
    return nullptr;
}

TEST_F(ImageRecords, CoverageMarksKeyScanRunAndAnUnreachedHandlerNot) {
    const auto r = run({"--coverage", dir / "run.info"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(dir / "run.info");
    EXPECT_EQ(text.rfind("TN:k\n", 0), 0u);
    const auto files = parse_lcov(text);
    const FileRecord* key = ending(files, "/app/key.cpp");
    const FileRecord* it = ending(files, "/board/stm32f0xx_it.cpp");
    ASSERT_TRUE(key && it) << text.substr(0, 400);
    EXPECT_EQ(key->functions.at("Key_Scan"), 1);
    // Key_Scan's lines (it starts at its FN line) ran; NMI's never did.
    std::smatch m;
    // m holds iterators into text, so text must stay alive and unchanged while m[1] is read. The
    // closing \n keeps a longer name that starts with Key_Scan from matching.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(FN:(\d+),Key_Scan\n)")));
    const int key_scan = std::stoi(m[1]);
    int hit_after = 0;
    for (const auto& [line, count] : key->lines)
        if (line >= key_scan && line < key_scan + 8) hit_after += count;
    EXPECT_GT(hit_after, 2);
    EXPECT_EQ(it->functions.at("NMI_Handler"), 0);
    // One, although the handler runs about 4200 times under this script: the count tells whether a
    // function ran, not how often.
    EXPECT_EQ(it->functions.at("SysTick_Handler"), 1);
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(FN:(\d+),NMI_Handler\n)")));
    // at() throws on a missing key, so an unreached line must be listed with 0, not left out.
    EXPECT_EQ(it->lines.at(std::stoi(m[1])), 0);

    // lcov merges it and genhtml renders it.
    if (std::system("command -v genhtml > /dev/null && command -v lcov > /dev/null") != 0) GTEST_SKIP() << "needs lcov";
    const std::string tree = std::string(WAVEGEN_SOURCE_DIR) + "/*";
    // Giving the same tracefile twice exercises a merge without a second emulator run.
    const auto merged = run_program("lcov", {"--quiet", "-a", dir / "run.info", "-a", dir / "run.info", "-o", dir / "merged.info"});
    ASSERT_EQ(merged.status, 0) << merged.err;
    const auto own = run_program("lcov", {"--quiet", "--extract", dir / "merged.info", tree, "-o", dir / "own.info"});
    ASSERT_EQ(own.status, 0) << own.err;
    const auto html = run_program("genhtml", {"--quiet", dir / "own.info", "-o", dir / "html"});
    EXPECT_EQ(html.status, 0) << html.err;
    EXPECT_TRUE(file_exists(dir / "html/index.html"));
}

// Spans on one track nest: each lies within the open one or after it.
TEST_F(ImageRecords, TimelineLoadsAsJsonWithNestedSpansInOrder) {
    const auto r = run({"--timeline", dir / "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(read_file(dir / "t.json"));
    const auto& events = j.at("traceEvents");
    std::map<std::string, int> seen;
    double last_ts = -1;
    // Ends of the spans still open, innermost last. Track ids are not looked at, so all "X" events
    // are checked as one track.
    std::vector<double> open_ends;
    for (const auto& e : events) {
        // Counted ahead of the filter, so events other than complete spans count by name too.
        seen[e.at("name").get<std::string>()]++;
        if (e.at("ph") != "X") continue;
        const double ts = e.at("ts").get<double>(), end = ts + e.at("dur").get<double>();
        EXPECT_GE(ts, last_ts) << e.dump();
        last_ts = ts;
        while (!open_ends.empty() && open_ends.back() <= ts) open_ends.pop_back();
        if (!open_ends.empty()) {
            // With spans 0-100 and 10-40 open, one at 20-30 fits within 40; one starting at 50
            // first drops the 40 and must then end by 100. The slack is 2 ns, as times are in
            // microseconds.
            EXPECT_LE(end, open_ends.back() + 0.002) << e.dump();
        }
        open_ends.push_back(end);
    }
    for (const char* name : {"SysTick_Handler", "TIM6_DAC_IRQHandler", "Key_Scan", "main loop pass (menu)", "idle passes",
                             "LCD_Fill", "LCD_ShowChar", "Set_Waveform12bit", "Wave_Updata", "DAC stream restart"})
        EXPECT_GT(seen[name], 0) << name;
    // About one SysTick a millisecond of the 4.2 s run (from the clock's start-up on).
    EXPECT_NEAR(seen["SysTick_Handler"], 4200, 100);

    // From 3 s on only.
    const auto later = run({"--timeline", dir / "late.json", "--timeline-from", "3000"});
    ASSERT_EQ(later.status, 0) << later.err;
    const auto l = nlohmann::json::parse(read_file(dir / "late.json"));
    int spans = 0;
    for (const auto& e : l.at("traceEvents")) {
        // Metadata events only name things and have no place in time; every other kind must
        // respect the start.
        if (e.at("ph") == "M") continue;
        ++spans;
        EXPECT_GE(e.at("ts").get<double>(), 3e6) << e.dump();
    }
    // Keeps the loop above from passing on an empty record; SysTick alone should give about 1200
    // in the remaining 1.2 s.
    EXPECT_GT(spans, 100);
}

// What the records need of the core changes no cycle, state or byte of the run.
TEST_F(ImageRecords, RecordingChangesNothingOfTheRun) {
    // Drops the lines that depend on the host's speed, which differ between any two runs.
    auto same_lines = [](const std::string& s) {
        std::string out;
        std::istringstream in(s);
        for (std::string line; std::getline(in, line);)
            if (line.find("emulated speed") == std::string::npos && line.find("wall") == std::string::npos) out += line + "\n";
        return out;
    };
    const auto plain = run({"--state", "--profile"});
    const auto recorded = run({"--state", "--profile", "--coverage", dir / "c.info", "--timeline", dir / "t.json"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(plain.out, recorded.out);
    EXPECT_EQ(same_lines(plain.err), same_lines(recorded.err));
    // Two empty reports would compare equal as well, so this shows that the profile was printed.
    EXPECT_NE(plain.err.find("start-up: reset to first menu entry"), std::string::npos) << plain.err;
}

TEST_F(ImageRecords, OptionsAreRefusedWhereTheyDoNotApply) {
    const auto sim = run_program(testing_support::sim_program, {"--coverage", dir / "c.info"});
    EXPECT_EQ(sim.status, 2);
    EXPECT_NE(sim.err.find("unknown option '--coverage'"), std::string::npos) << sim.err;
    const auto from = run({"--timeline-from", "10"});
    EXPECT_EQ(from.status, 2);
    EXPECT_NE(from.err.find("--timeline-from needs --timeline FILE"), std::string::npos) << from.err;
    // Nothing creates the folder "nowhere", so the output file cannot be opened.
    const auto folder = run({"--coverage", dir / "nowhere/c.info"});
    EXPECT_EQ(folder.status, 2);
    EXPECT_NE(folder.err.find("--coverage: cannot write"), std::string::npos) << folder.err;
}

}  // namespace

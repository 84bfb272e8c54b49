// The emulated run's fast paths (our instruction engine, the loop fast-forward,
// the lean RAM store path of Unicorn) change nothing the run shows: every cycle
// count of --profile, the end state with its frame, and the EEPROM bytes
// written back are those of Unicorn's run without them. (The cross-runner
// scenarios compare the two too.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "emu/cpu.hpp"
#include "tests/image/fixture_runs.hpp"
#include "tests/support/run_process.hpp"

namespace {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

const std::string emu = testing_support::emu_program;
const std::string image = testing_support::chip_image;

using testing_support::file_exists;

struct Outcome {
    int status = -1;
    std::string profile;  // without the lines that depend on the wall clock or the fast-forward
    std::string state;
    std::string eeprom;
    std::string skipped;  // the fast-forward's own line
};

// fast = false: no fast-forward, on Unicorn; slow_stores: Unicorn's own RAM store path too.
Outcome run(const std::string& keys, bool fast, bool slow_stores, const std::vector<std::string>& extra = {}) {
    const TempDir dir;
    write_file(dir / "keys", keys);
    write_file(dir / "eeprom.bin", std::string(256, '\xFF'));
    std::vector<std::string> args;
    if (slow_stores) args = {"WAVEGEN_EMU_SLOW_STORES=1"};
    args.insert(args.end(), {emu, "--image", image, "--keys", dir / "keys", "--eeprom", dir / "eeprom.bin",
                             "--profile", "--state"});
    if (!fast) args.insert(args.end(), {"--no-fast-forward", "--engine", "unicorn"});
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_program("/usr/bin/env", args);
    Outcome o;
    o.status = r.status;
    std::istringstream lines(r.out + r.err);  // the state on stdout, the profile on stderr
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("{", 0) == 0)
            o.state = line;
        else if (line.rfind("skipped by the fast-forward", 0) == 0)
            o.skipped = line;
        else if (line.rfind("emulated speed", 0) != 0)
            o.profile += line + "\n";
    }
    o.eeprom = read_file(dir / "eeprom.bin");
    return o;
}

TEST(FastPaths, ChangeNoCycleStateFrameOrEepromByte) {
    REQUIRE_IMAGE();
    // Start-up (delays, the blank EEPROM's first writes over I2C, two full
    // screens), a page change and a held key (redraws over SPI).
    const std::string keys = "wait 3000\ntap page\nwait 600\nhold next 200\nhold up 1200\n";
    const Outcome fast = run(keys, true, false), plain = run(keys, false, true);
    ASSERT_EQ(fast.status, 0);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(fast.profile, plain.profile);
    EXPECT_EQ(fast.state, plain.state);
    EXPECT_EQ(fast.eeprom, plain.eeprom);
    EXPECT_EQ(fast.eeprom.size(), 256u);
    EXPECT_NE(fast.profile.find("LCD_Fill"), std::string::npos) << fast.profile;
    // The fast run did skip loop passes; the plain one none.
    EXPECT_NE(plain.skipped.find(" 0 cycles in 0 loop passes"), std::string::npos) << plain.skipped;
    EXPECT_EQ(fast.skipped.find(" 0 cycles in 0 loop passes"), std::string::npos) << fast.skipped;
}

// Faults that change what the polled registers show at a given time: a bus
// that gets stuck (BUSY from then on) and an SPI that stops finishing frames.
TEST(FastPaths, ChangeNothingWhenTheBoardFails) {
    REQUIRE_IMAGE();
    for (const char* fault : {"i2c-stuck:1200", "spi-stall:2600"}) {
        const std::string keys = "wait 3000\nhold up 300\n";
        const Outcome fast = run(keys, true, false, {"--fault", fault});
        const Outcome plain = run(keys, false, false, {"--fault", fault});
        ASSERT_EQ(fast.status, 0) << fault;
        ASSERT_EQ(plain.status, 0) << fault;
        EXPECT_EQ(fast.profile, plain.profile) << fault;
        EXPECT_EQ(fast.state, plain.state) << fault;
        EXPECT_EQ(fast.eeprom, plain.eeprom) << fault;
    }
}

// The core runs through the quiet ends of the SPI's frames and reads the
// status words they leave, told ahead. A read one cycle early or late would
// see another word: the test image puts the reads of two polls at every
// offset from the frame ends, at 8 and 48 MHz (6 and 1 ticks a cycle), and
// the turns left, the words seen and the cycles must be those of Unicorn
// running every instruction.
TEST(FastPaths, StatusReadsAtEveryOffsetFromAFrameEnd) {
    const std::string path = image_test::fixture_path("spi_poll");
    if (!file_exists(path)) GTEST_SKIP() << "needs the test images";
    struct Run {
        std::vector<std::uint32_t> left, seen;
        std::uint32_t done = 0;
        std::uint64_t cycles = 0;
    };
    const auto run_fixture = [&](emu::CoreKind engine, bool fast) {
        Run out;
        std::string error;
        auto elf = emu::ElfImage::load(path, error);
        EXPECT_TRUE(elf) << error;
        if (!elf) return out;
        sim::Board board(image_test::emulated_board());
        emu::BoardMachine machine(board);
        emu::Cpu cpu(*elf, machine, engine);
        EXPECT_EQ(cpu.error(), "");
        cpu.set_fast_forward(fast);
        EXPECT_EQ(cpu.run(20 * sim::ticks_per_ms), 0) << cpu.report();
        const auto read_array = [&](const char* name, std::vector<std::uint32_t>& v) {
            const auto* sym = elf->find(name);
            ASSERT_NE(sym, nullptr) << name;
            v.resize(2 * 2 * 2 * 48);
            cpu.read_memory(sym->address, v.data(), static_cast<std::uint32_t>(4 * v.size()));
        };
        read_array("left", out.left);
        read_array("seen", out.seen);
        cpu.read_memory(elf->find("done")->address, &out.done, 4);
        out.cycles = cpu.cycles();
        return out;
    };
    const Run fast = run_fixture(emu::CoreKind::thumb, true);
    const Run plain = run_fixture(emu::CoreKind::unicorn, false);
    ASSERT_EQ(fast.done, 1u);
    ASSERT_EQ(plain.done, 1u);
    EXPECT_EQ(fast.left, plain.left);
    EXPECT_EQ(fast.seen, plain.seen);
    EXPECT_EQ(fast.cycles, plain.cycles);
    // The sweep crosses the frame ends: the turns left take many values, and
    // some polls see the link idle at once.
    std::vector<std::uint32_t> values = plain.left;
    std::sort(values.begin(), values.end());
    EXPECT_GT(std::unique(values.begin(), values.end()) - values.begin(), 10);
}

// The host run's sources run ahead of the clock (the DAC stream's samples,
// the PWM's edges) change nothing either: the pass lengths of --profile, the
// state, the screen, the scope and the trace (every DAC sample and PWM edge
// with its time) are those of the run with an event each.
TEST(FastPaths, HostRunAheadChangesNothing) {
    const std::string sim = testing_support::sim_program;
    if (!file_exists(sim)) GTEST_SKIP() << "needs wavegen-sim";
    // The waveform page with its frequency held up, then the PWM page with its frequency and duty.
    const std::string keys =
        "wait 3000\ntap next\nhold up 900\ntap page\nwait 300\nhold next 200\nhold up 900\ntap next\nhold down 600\n";
    struct Files {
        int status = -1;
        std::string out, screen, scope, trace, eeprom;
    };
    const auto run_sim = [&](bool ahead) {
        const TempDir dir;
        write_file(dir / "keys", keys);
        write_file(dir / "eeprom.bin", std::string(256, '\xFF'));
        std::vector<std::string> args = {"--keys", dir / "keys", "--eeprom", dir / "eeprom.bin", "--profile",
                                         "--state", "--screen", dir / "screen.png", "--scope", dir / "scope.png",
                                         "--trace", dir / "trace.csv"};
        if (!ahead) args.push_back("--no-fast-forward");
        const auto r = run_program(sim, args);
        Files f;
        f.status = r.status;
        f.out = r.out + r.err;  // the state, then the profile
        f.screen = read_file(dir / "screen.png");
        f.scope = read_file(dir / "scope.png");
        f.trace = read_file(dir / "trace.csv");
        f.eeprom = read_file(dir / "eeprom.bin");
        return f;
    };
    const Files ahead = run_sim(true), events = run_sim(false);
    ASSERT_EQ(ahead.status, 0) << ahead.out;
    ASSERT_EQ(events.status, 0) << events.out;
    EXPECT_EQ(ahead.out, events.out);
    EXPECT_NE(ahead.out.find("refreshing passes"), std::string::npos) << ahead.out;
    EXPECT_TRUE(ahead.screen == events.screen) << "the screens differ";
    EXPECT_TRUE(ahead.scope == events.scope) << "the scope pictures differ";
    EXPECT_EQ(ahead.trace, events.trace);
    EXPECT_GT(ahead.trace.size(), 1000u);
    EXPECT_EQ(ahead.eeprom, events.eeprom);
}

}  // namespace

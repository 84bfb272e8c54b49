// wavegen-emu as a program: exit statuses and what it prints.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/image/fixture_runs.hpp"
#include "tests/support/run_process.hpp"

namespace {

using testing_support::run_program;

const std::string emu = testing_support::emu_program;

TEST(WavegenEmu, FaultingImageExitsWith3AndOneLineReportOnStderr) {
    const auto r = run_program(emu, {"--image", image_test::fixture_path("fault_flash_write"), "--ms", "100",
                                     "--state"});
    EXPECT_EQ(r.status, 3);
    // Counting newlines checks both the length and the ending: a report without its final newline
    // gives 0, a second line gives 2.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("hard fault: write to flash"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(flash_write"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");  // no state after a fault
}

TEST(WavegenEmu, RefusesImageItCannotLoadWithStatus2) {
    const testing_support::TempDir dir;
    testing_support::write_file(dir / "text.elf", "not an image\n");
    // One path does not exist and the other holds plain text, so both the open and the parse have
    // to fail with a message that names the file.
    for (const std::string& path : {dir / "missing.elf", dir / "text.elf"}) {
        const auto r = run_program(emu, {"--image", path});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(WavegenEmu, ChecksItsInputsBeforeTheImageRuns) {
    const testing_support::TempDir dir;
    const std::string eeprom = dir / "eeprom.bin";
    const std::string blank(256, '\xFF');
    testing_support::write_file(eeprom, blank);
    // The second wait is 2^64 - 6, which still fits in 64 bits, but added to the first it wraps:
    // 10 + (2^64 - 6) leaves 4. The script has to be refused for its total, not for a single
    // number.
    testing_support::write_file(dir / "keys", "wait 10\nwait 18446744073709551610\n");
    const std::vector<std::vector<std::string>> cases = {
        {"--screen", dir / "missing/s.png"},
        {"--keys", dir.path()},
        {"--keys", dir / "keys"},
        {"--engine", "qemu"},
        {"--engine"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--eeprom", eeprom, "--state"};
        // The case goes last so that the bare "--engine" ends the command line and has no value to
        // take.
        args.insert(args.end(), c.begin(), c.end());
        const auto r = run_program(emu, args);
        EXPECT_EQ(r.status, 2) << c[0] << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        // The file is written once, before the loop, so a case that changes it also fails this
        // check in the cases after it.
        EXPECT_EQ(testing_support::read_file(eeprom), blank) << "a refused run leaves the EEPROM file alone";
    }
}

TEST(WavegenEmu, ProfileReportsStackAndSpeed) {
    const auto r = run_program(emu, {"--image", image_test::fixture_path("cycles"), "--ms", "5", "--profile"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "the profile goes to stderr";
    // The match includes the column padding, so a change to the report's layout fails here just as
    // a different stack depth does.
    EXPECT_NE(r.err.find("deepest stack                                1528 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stack reserved by the link                   2048 bytes"), std::string::npos) << r.err;
    // Speed depends on the host, so only the unit is matched.
    EXPECT_NE(r.err.find("M cycles per wall second"), std::string::npos) << r.err;
}

}  // namespace

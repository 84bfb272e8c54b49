// --fault on the command line of both runners: refused before anything runs
// when malformed, repeatable, listed in the usage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/support/run_process.hpp"

namespace {

using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

// The tests loop over both paths and pass over a program that isn't there, so either runner can be
// checked alone.
const std::string runners[] = {testing_support::sim_program, testing_support::emu_program};

using testing_support::file_exists;

TEST(FaultOption, MalformedFaultIsRefusedWithOneLineAndStatusTwoBeforeRunning) {
    // The cases cover a missing value, a count of zero, one kind given twice, a word where a
    // number belongs, and an unknown kind after another fault, which must still stop the run.
    // Repeating is judged by kind: bounce twice is refused here, i2c-nack twice is accepted in the
    // next test.
    const std::vector<std::vector<std::string>> cases = {
        {"--fault"},
        {"--fault", "i2c-nack:0"},
        {"--fault", "bounce:4", "--fault", "bounce:5"},
        {"--fault", "spi-stall:soon"},
        {"--fault", "i2c-nack:3", "--fault", "meltdown"},
    };
    for (const std::string& program : runners) {
        if (!file_exists(program)) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(program + " " + c.back());
            const TempDir dir;
            const std::string eeprom = dir / "eeprom.bin";
            // Known nonblank bytes make a changed EEPROM file show up in the comparison at the
            // end.
            const std::string contents(256, '\x5A');
            write_file(eeprom, contents);
            std::vector<std::string> args = {"--eeprom", eeprom, "--screen", dir / "screen.png"};
            args.insert(args.end(), c.begin(), c.end());
            const ProcessResult r = run_program(program, args);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find("--fault"), std::string::npos) << r.err;
            // The folder is new, so any bytes in screen.png would come from a run that had
            // started.
            EXPECT_TRUE(read_file(dir / "screen.png").empty()) << "nothing may run after a refusal";
            EXPECT_EQ(read_file(eeprom), contents);
        }
    }
}

TEST(FaultOption, UsageListsItAndSeveralFaultsCombine) {
    for (const std::string& program : runners) {
        if (!file_exists(program)) continue;
        SCOPED_TRACE(program);
        const ProcessResult help = run_program(program, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("--fault FAULT"), std::string::npos) << help.out;
        // Status 0 shows that injected faults are not errors of the run itself. The state is
        // matched with its closing brace, so the store object must hold nothing beyond
        // atcworkflag.
        const ProcessResult r = run_program(program, {"--fault", "i2c-nack:1", "--fault", "i2c-nack:2",
                                                      "--fault", "dac-underrun:2900", "--ms", "3000", "--state"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Both marker reads refused: the store is off.
        EXPECT_NE(r.out.find("\"store\":{\"atcworkflag\":1}"), std::string::npos) << r.out.substr(0, 400);
    }
}

}  // namespace

// make flash / make debug on a machine without a probe, and make debug-emu:
// the same debugger on the emulated image.
#include <gtest/gtest.h>

#include "tests/support/run_process.hpp"

namespace {

using testing_support::run_program;

const std::string script = WAVEGEN_SOURCE_DIR "/scripts/debug.sh";
const std::string elf = testing_support::chip_image;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(BoardTargets, WithoutAProbeEndWithOpenOcdsOwnMessageAfterNamingTargetAndImage) {
    ASSERT_EQ(std::system("command -v openocd > /dev/null"), 0) << "openocd is missing (scripts/install-deps.sh)";
    for (const char* what : {"flash", "debug"}) {
        const auto r = run_program("timeout", {"60", script, what, elf});
        const std::string all = r.out + r.err;
        EXPECT_NE(r.status, 0) << what << "\n" << all;
        EXPECT_NE(r.status, 124) << what << ": timed out\n" << all;
        EXPECT_TRUE(has(r.out, "STM32F0 (target/stm32f0x.cfg) through interface/stlink.cfg")) << all;
        EXPECT_TRUE(has(r.out, elf)) << all;
        // The configuration parsed; the adapter is what is missing.
        EXPECT_TRUE(has(r.err, "Error: open failed")) << all;
        EXPECT_FALSE(has(all, "Can't find")) << all;
        EXPECT_FALSE(has(all, "invalid command name")) << all;
    }
    const auto flash = run_program("timeout", {"60", script, "flash", elf});
    EXPECT_TRUE(has(flash.err, "** OpenOCD init failed **")) << flash.err;
    // make flash runs exactly this on the project's image.
    const auto dry = run_program("make", {"-n", "-C", WAVEGEN_SOURCE_DIR, "flash"});
    EXPECT_TRUE(has(dry.out, "scripts/debug.sh flash build/chip/wavegen.elf")) << dry.out << dry.err;
}

TEST(BoardTargets, DebugEmuAttachesTheSameDebuggerToTheEmulatedImageHaltedAtReset) {
    const testing_support::TempDir dir;
    testing_support::write_file(dir / "cmds", "info registers pc\nbreak menu\ncontinue\nquit\n");
    const auto r = run_program(
        "bash", {"-c", "OPENOCD_GDB_PORT=0 DEBUG_STATE=" + testing_support::shell_quote(dir / "state.json") +
                           " DEBUG_LOG=" + testing_support::shell_quote(dir / "emu.log") + " timeout 120 " +
                           testing_support::shell_quote(script) + " debug-emu " + testing_support::shell_quote(elf) +
                           " " + testing_support::emu_program + " < " + testing_support::shell_quote(dir / "cmds")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "<Reset_Handler()>")) << r.out;
    EXPECT_TRUE(has(r.out, "Breakpoint 1, menu ()")) << r.out;
    // Quitting gdb ended the run, which wrote its state to the file, not into gdb's terminal.
    EXPECT_FALSE(has(r.out, "{\"t_ms\":")) << r.out;
    EXPECT_TRUE(has(testing_support::read_file(dir / "state.json"), "{\"t_ms\":")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "end state in")) << r.out;
}

}  // namespace

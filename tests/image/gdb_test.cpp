// wavegen-emu --gdb driven by Debian's gdb-multiarch in batch mode, and the
// server's answers to a client that breaks the protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cctype>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "emu/gdb_packet.hpp"
#include "tests/support/run_process.hpp"
#include "tests/image/fixture_runs.hpp"
#include "tests/image/gdb_session.hpp"

namespace {

using gdb_test::EmuProcess;
using gdb_test::run_gdb;
using nlohmann::json;
using testing_support::read_file;

// The ELF that gdb reads its symbols from. Sessions started without --image count on the emulator
// running this same program by default, or breakpoints by name would land on the wrong addresses.
const std::string image = testing_support::chip_image;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A gdb command that may fail without ending the batch script.
std::string tolerated(const std::string& command) {
    // An error in a batch script makes gdb drop the rest of it, so the closing kill or detach
    // would not run and the emulator would be left over. The Python block catches gdb.error and
    // prints it, which also keeps the message in the log for the checks. The command is pasted
    // into a double-quoted Python string, so it must hold no double quote, backslash or newline.
    return "python\ntry:\n    gdb.execute(\"" + command + "\")\nexcept gdb.error as e:\n    print(\"failed:\", e)\nend\n";
}

// A macro rather than a function, because ASSERT_TRUE returns from the function it stands in: in a
// helper it would leave the helper and the test would go on without gdb.
#define REQUIRE_GDB() \
    ASSERT_TRUE(gdb_test::have_gdb()) << "gdb-multiarch is missing (scripts/install-deps.sh installs it)"

// One session from the reset halt through a breakpoint inside an interrupt to single steps. It
// ends with kill, which ends the emulator as well; without --ms there is no time limit here that
// would do so.
TEST(GdbSession, HaltsAtResetBreaksInKeyScanReadsRecordsAndSteps) {
    REQUIRE_GDB();
    EmuProcess emu;
    ASSERT_TRUE(emu.start({})) << emu.err();
    // run_gdb blocks until gdb has ended, so the log is complete when the checks below read it,
    // and the breakpoint numbers in it follow the order of the break commands in the script.
    const std::string log = run_gdb(emu.port, image,
                                    "info registers pc sp xpsr\n"
                                    "break Key_Scan\n"
                                    "continue\n"
                                    "print Key[0]\n"
                                    "print $xpsr & 0x1ff\n"
                                    "bt\n"
                                    "stepi\n"
                                    "print $pc\n"
                                    "next\n"
                                    "info registers r0 lr\n"
                                    "kill\n",
                                    emu.dir);
    EXPECT_EQ(emu.finish(), 0) << emu.err();
    // Halted at the reset vector until the debugger came.
    EXPECT_TRUE(has(log, "<Reset_Handler")) << log;
    // The core loads its stack pointer from the first word of the vector table, the 0x20004000
    // that the next test reads at 0x08000000. Nothing has been pushed yet, so sp must still have
    // exactly that value.
    EXPECT_TRUE(std::regex_search(log, std::regex("sp +0x20004000"))) << log;
    // At reset the Thumb bit (bit 24) alone is set. The space after the number is part of the
    // pattern: it keeps a longer value that merely begins with these digits from matching.
    EXPECT_TRUE(std::regex_search(log, std::regex("xpsr +0x1000000 "))) << log;
    EXPECT_TRUE(has(log, "Breakpoint 1, Key_Scan ()")) << log;
    // gdb prints a byte-sized field as its number and as a character, hence the escaped zeros. The
    // text stops after the handled field, so fields behind it may be anything.
    EXPECT_TRUE(has(log, "= {state = 0 '\\000', level = 0 '\\000', holdCnt = 0, releaseCnt = 0 '\\000', handled = 0 "))
        << log;
    // The low nine bits of xpsr hold the number of the active exception, and external interrupts
    // start at 16: 16 + 17 = 33.
    EXPECT_TRUE(has(log, "= 33")) << "TIM6_DAC (IRQ 17) is the active exception\n" << log;
    // The exception frame is unwound into the interrupted code.
    EXPECT_TRUE(has(log, "<signal handler called>")) << log;
    EXPECT_TRUE(has(log, "main ()")) << log;
    // The breakpoint stopped on the first instruction of Key_Scan, and stepi ran that one 16-bit
    // Thumb instruction, so pc is two bytes further on.
    EXPECT_TRUE(has(log, "<Key_Scan()+2>")) << log;
    EXPECT_TRUE(has(log, "Key[i].level = HAL_GPIO_ReadPin")) << log;
    EXPECT_FALSE(has(log, "Remote connection closed")) << log;
}

// The order of the two writes matters: the frequency is set at the entry of Wave_Init, before the
// outputs are configured from it, while the compare value is written after finish, since the
// initialisation sets that register to 50 itself. The script ends in a continue, and the --ms
// limit ends the run.
TEST(GdbSession, WritesMemoryAndRegistersTheFirmwareThenActsOn) {
    REQUIRE_GDB();
    EmuProcess emu;
    ASSERT_TRUE(emu.start({"--ms", "3600", "--state"})) << emu.err();
    // TIM2's CCR3 (the PWM compare) written through the board model after the
    // outputs started; the waveform frequency in RAM before they start.
    const std::string log = run_gdb(emu.port, image,
                                    "x/2xw 0x08000000\n"
                                    "hbreak Wave_Init\n"
                                    "continue\n"
                                    "print *(unsigned int*)0x40022000 & 7\n"
                                    "set var waveData.freq = 10\n"
                                    "finish\n"
                                    "print *(unsigned int*)0x4000003c\n"
                                    "set var *(unsigned int*)0x4000003c = 25\n"
                                    "print *(unsigned int*)0x4000003c\n"
                                    "delete\n"
                                    "continue\n",
                                    emu.dir);
    // The end state on stdout is whole only once the run has exited, so this has to come before
    // the JSON is parsed, and a failure here must stop the test.
    ASSERT_EQ(emu.finish(), 0) << emu.err() << log;
    // The first two vector words: the initial stack pointer, then a reset vector that points into
    // flash. The part before the colon is left open because gdb may print a symbol name there.
    EXPECT_TRUE(std::regex_search(log, std::regex("0x8000000[^:]*:\\s+0x20004000\\s+0x08"))) << log;
    EXPECT_TRUE(has(log, "Hardware assisted breakpoint 1 at")) << log;
    EXPECT_TRUE(has(log, "Breakpoint 1, Wave_Init ()")) << log;
    // gdb numbers printed values in order, so $1 is the flash register, $2 the compare value after
    // initialisation and $3 the value read back after the write. Another print added to the script
    // shifts these numbers.
    EXPECT_TRUE(has(log, "$1 = 1")) << "one flash wait state at 48 MHz\n" << log;
    EXPECT_TRUE(has(log, "$2 = 50")) << log;
    EXPECT_TRUE(has(log, "$3 = 25")) << log;
    EXPECT_TRUE(has(log, "exited normally")) << log;
    const json st = json::parse(emu.out());
    EXPECT_EQ(st["settings"]["wave"]["freq"], 10);
    // The default mantissa 5 stands for 500 Hz, so with the scale left alone 10 gives 1000 Hz.
    EXPECT_NEAR(st["dac_out"]["out_hz"].get<double>(), 1000.0, 5.0);
    EXPECT_EQ(st["pwm_out"]["ccr"], 25);
    // The default compare value of 50 is a duty of 50 %, so a period is 100 counts and 25 of them
    // are 25 %.
    EXPECT_NEAR(st["pwm_out"]["duty_pct"].get<double>(), 25.0, 1.0);
}

// The delete after each stop removes the old watchpoint so that the next continue stops for the
// new one. gdb does not reuse numbers: the breakpoint on menu is 1 and the three watchpoints are
// 2, 3 and 4, which the expected texts rely on.
TEST(GdbSession, WatchpointsOnASettingAndKeyRecordsWithKeysQueuedFromTheDebugger) {
    REQUIRE_GDB();
    EmuProcess emu;
    ASSERT_TRUE(emu.start({"--screen", emu.dir / "unused.png"})) << emu.err();
    const std::string log = run_gdb(emu.port, image,
                                    "break menu\n"
                                    "continue\n"
                                    "delete\n"
                                    "monitor keys wait 300; hold next 200; wait 300;hold next 200 ;wait 300; hold up 200\n"
                                    "watch waveData.freq\n"
                                    "continue\n"
                                    "delete\n"
                                    "rwatch Key[0].state\n"
                                    "continue\n"
                                    "delete\n"
                                    "awatch Key[1].holdCnt\n"
                                    "continue\n"
                                    "delete\n"
                                    + tolerated("monitor keys /etc/passwd") + tolerated("monitor keys tap next; hold up") +
                                    tolerated("monitor keys tap next; expect menu.item == 1") +
                                    "kill\n",
                                    emu.dir);
    EXPECT_EQ(emu.finish(), 0) << emu.err();
    // Three holds make a press and a release each, so six events; the waits only move them in
    // time. The uneven blanks around the semicolons in the script are there to be accepted.
    EXPECT_TRUE(has(log, "6 key events queued from")) << log;
    // Two presses of next bring the menu to the frequency and the press of up raises it from its
    // default 5 to 6. The watchpoint therefore also shows that the queued keys passed through the
    // firmware's own key handling.
    EXPECT_TRUE(std::regex_search(log, std::regex("Hardware watchpoint 2: waveData.freq\\s+Old value = 5\\s+New value = 6")))
        << log;
    EXPECT_TRUE(has(log, "Hardware read watchpoint 3: Key[0].state")) << log;
    EXPECT_TRUE(has(log, "stepKey")) << log;
    EXPECT_TRUE(has(log, "Hardware access (read/write) watchpoint 4: Key[1].holdCnt")) << log;
    // Steps, not a file: nothing is read, and a bad step is named by its place.
    EXPECT_TRUE(has(log, "monitor keys: step 1:")) << log;
    // A text found at the start of the password file: were the argument opened as a script, an
    // error message could quote its first line into the log.
    EXPECT_FALSE(has(log, "root:")) << log;
    // The first step, tap next, is well formed; hold up lacks its duration, so the message has to
    // name step 2.
    EXPECT_TRUE(has(log, "monitor keys: step 2:")) << log;
    EXPECT_TRUE(has(log, "monitor keys: takes wait, tap and hold steps only")) << log;
}

TEST(GdbSession, CtrlCStopsTheRunAndTimeStandsStillWhileHalted) {
    REQUIRE_GDB();
    // A second directory beside emu.dir, which is the run's working directory: the --screen
    // picture goes here and the monitor's pictures go there. It is declared before emu so that it
    // is destroyed after it, when the run can no longer write into it.
    const testing_support::TempDir dir;
    EmuProcess emu;
    ASSERT_TRUE(emu.start({"--state", "--screen", dir / "exit.png"})) << emu.err();
    // Planted before the session, so that the monitor command meets an existing file; the content
    // is compared afterwards to show that it was left alone.
    testing_support::write_file(emu.dir / "taken.png", "mine");
    // gdb interrupts itself a second into the continue, as Ctrl-C at its prompt does.
    const std::string log = run_gdb(emu.port, image,
                                    "python import threading, os, signal; threading.Timer(1.0, lambda: "
                                    "os.kill(os.getpid(), signal.SIGINT)).start()\n"
                                    "continue\n"
                                    "monitor state\n"
                                    "shell sleep 0.3\n"
                                    "monitor state\n"
                                    "monitor screen now.png\n"
                                    + tolerated("monitor screen taken.png") + tolerated("monitor screen ../now.png") +
                                    "monitor state settings.wave.freq\n" + tolerated("monitor state settings.nothing") +
                                    "kill\n",
                                    emu.dir);
    ASSERT_EQ(emu.finish(), 0) << emu.err();
    EXPECT_TRUE(has(log, "Program received signal SIGINT")) << log;
    // Each state as gdb shows it: pretty, from a "{" line to a "}" line.
    std::vector<json> states;
    std::istringstream lines(log);
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        // A line holding just an opening brace starts a new object and throws away whatever gdb
        // printed before it. Nested braces are indented or follow a key, so they do not match; for
        // the same reason a bare closing brace is the end of the whole object.
        if (line == "{") text.clear();
        text += line + "\n";
        if (line == "}") states.push_back(json::parse(text));
    }
    // Two commands print the whole state. The later query for settings.wave.freq prints a bare
    // number and so adds nothing to this list.
    ASSERT_EQ(states.size(), 2u) << log;
    EXPECT_GT(states[0]["t_ms"].get<double>(), 0.0);
    // The script sleeps 0.3 s of real time between the two commands, so a clock that ran on while
    // halted would give a different t_ms.
    EXPECT_EQ(states[0], states[1]) << "virtual time moved while halted";
    // The state and the screen at the end are the ones of the halt.
    EXPECT_EQ(json::parse(emu.out()), states[0]);
    const std::string now = read_file(emu.dir / "now.png"), exit = read_file(dir / "exit.png");
    // Checked apart from the comparison, because two empty reads would compare equal as well.
    EXPECT_FALSE(now.empty());
    EXPECT_EQ(now, exit);
    // A new file only, and only in the run's directory.
    EXPECT_EQ(read_file(emu.dir / "taken.png"), "mine");
    EXPECT_TRUE(has(log, "monitor screen: cannot create 'taken.png': it exists")) << log;
    EXPECT_TRUE(has(log, "monitor screen: '../now.png' is not a plain file name")) << log;
    EXPECT_TRUE(read_file(dir / "now.png").empty());
    EXPECT_TRUE(has(log, "\n5\n")) << "one field of the state\n" << log;
    EXPECT_TRUE(has(log, "monitor state: no field 'settings.nothing'")) << log;
}

// Stops of several kinds (breakpoints, single steps, a source step, a watchpoint) are put into one
// run, which then detaches and goes on alone to its 3200 ms. The same options without a debugger
// give the output to compare with, so both command lines have to stay alike.
TEST(GdbSession, SessionLeavesTheRunCycleForCycleAsWithoutDebugger) {
    REQUIRE_GDB();
    EmuProcess emu;
    ASSERT_TRUE(emu.start({"--ms", "3200", "--profile", "--state"})) << emu.err();
    const std::string log = run_gdb(emu.port, image,
                                    "break Key_Scan\n"
                                    "continue\n"
                                    "continue\n"
                                    "stepi 3\n"
                                    "next\n"
                                    "delete\n"
                                    "monitor limits off\n"
                                    "break HAL_SPI_Transmit\n"
                                    "continue\n"
                                    "stepi 20\n"
                                    "delete\n"
                                    "watch uwTick\n"
                                    "continue\n"
                                    "delete\n"
                                    "detach\n",
                                    emu.dir);
    // detach leaves the run going, so the exit comes from --ms and not from gdb; the output is
    // compared after it.
    ASSERT_EQ(emu.finish(), 0) << emu.err() << log;
    // Inlined into its callers, it may have several locations.
    EXPECT_TRUE(std::regex_search(log, std::regex("Breakpoint 2(\\.[0-9]+)?, HAL_SPI_Transmit"))) << log;
    EXPECT_TRUE(has(log, "Hardware watchpoint 3: uwTick")) << log;
    const auto plain = testing_support::run_program(gdb_test::emu_path, {"--ms", "3200", "--profile", "--state"});
    ASSERT_EQ(plain.status, 0);
    auto cut = [](const std::string& out) {
        // Everything but the wall-clock speed line and what the loop fast-forward
        // skipped (it stands aside while a debugger is attached).
        std::string kept;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!has(line, "wall second") && !has(line, "skipped by the fast-forward")) kept += line + "\n";
        return kept;
    };
    EXPECT_EQ(cut(emu.out()), cut(plain.out));
}

TEST(GdbSession, TheWindowShowsThePanelWhileHaltedAndTheRunGoesOnPaced) {
    REQUIRE_GDB();
    // The child gets its environment from this process when start() spawns it, so the driver has
    // to be set before that. With offscreen, SDL needs no display. The child keeps its own copy,
    // and the variable is removed below for the tests that follow.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    EmuProcess emu;
    // shot.png is a relative name: start() makes emu.dir the child's working directory, which is
    // where the check below looks for it.
    ASSERT_TRUE(emu.start({"--window", "--speed", "4", "--ms", "4000", "--window-shot", "shot.png", "--state"}))
        << emu.err();
    const std::string log = run_gdb(emu.port, image,
                                    "break menu\n"
                                    "continue\n"
                                    "delete\n"
                                    "shell sleep 0.5\n"
                                    "monitor tap next\n"
                                    "continue\n",
                                    emu.dir);
    unsetenv("SDL_VIDEODRIVER");
    EXPECT_EQ(emu.finish(), 0) << emu.err() << log;
    EXPECT_TRUE(has(log, "Breakpoint 1, menu ()")) << log;
    EXPECT_TRUE(has(log, "exited normally")) << log;
    const json st = json::parse(emu.out());
    EXPECT_NEAR(st["t_ms"].get<double>(), 4000.0, 0.1);
    // The menu starts on item 0 and a tap of next moves it on, so any other value shows that the
    // tap was handled after the halt.
    EXPECT_NE(st["menu"]["item"], 0) << "the tap reached the firmware";
    // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the offset of 1. On
    // an empty file substr throws, which also fails the test.
    EXPECT_EQ(read_file(emu.dir / "shot.png").substr(1, 3), "PNG");
}

// One row describes a fixture program that makes a single kind of fault, and how gdb must present
// it. The report text is looked for both in gdb's log and on the emulator's stderr.
struct FaultCase {
    // This also becomes the test's name suffix, so it may hold letters, digits and underscores
    // only.
    const char* fixture;
    const char* signal;
    const char* function;
    const char* report;
};

class GdbFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(GdbFault, IsAStopWithItsSignalThenTheHandlerAndTheRunGoesOn) {
    REQUIRE_GDB();
    const FaultCase& c = GetParam();
    EmuProcess emu;
    const std::string elf = image_test::fixture_path(c.fixture);
    ASSERT_TRUE(emu.start({"--image", elf, "--ms", "200", "--state"})) << emu.err();
    // The script expects three stops: the fault itself, the same fault again after signal 0
    // resumes without delivering the signal, and one in the handler after a plain continue
    // delivers it. The backtrace is taken at the last.
    const std::string log = run_gdb(emu.port, elf,
                                    "continue\n"
                                    "print $pc\n"
                                    "signal 0\n"
                                    "continue\n"
                                    "bt\n"
                                    "kill\n",
                                    emu.dir);
    EXPECT_EQ(emu.finish(), 0) << emu.err();
    const std::string stop = std::string("Program received signal ") + c.signal;
    EXPECT_TRUE(has(log, stop + ", ")) << log;
    // gdb writes an address and the word in before the function when pc lies inside a source line,
    // and the bare function name when it is at the start of one. Either is right here, depending
    // on the code around the faulting instruction.
    EXPECT_TRUE(has(log, std::string(" in ") + c.function + " (") || has(log, std::string("\n") + c.function + " ("))
        << log;
    EXPECT_TRUE(has(log, c.report)) << log;
    // Without the signal the instruction runs again and faults again; with it
    // (gdb passes it on) the core enters HardFault.
    const auto first = log.find(stop), again = log.find(stop, first + 1), handler = log.find(stop, again + 1);
    // Each search starts one character past the previous hit so that it finds the next stop. The
    // checks on the handler read the log from the third stop on, since the text before it belongs
    // to the faulting function.
    ASSERT_NE(handler, std::string::npos) << log;
    EXPECT_TRUE(has(log.substr(handler), "HardFault_Handler ()")) << log;
    EXPECT_TRUE(has(log.substr(handler), "<signal handler called>")) << log;
    EXPECT_TRUE(has(emu.err(), c.report)) << emu.err();
    EXPECT_FALSE(emu.out().empty()) << "the state at the end of the session";
}

// A Cortex-M0 has no separate bus, memory or usage fault, so all four end in HardFault and the
// signal is what tells gdb their kind. The unmapped read and the flash write share SIGSEGV; their
// report texts tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Faults, GdbFault,
    ::testing::Values(FaultCase{"fault_unmapped", "SIGSEGV", "unmapped_read", "read of unmapped address 0x60000000"},
                      FaultCase{"fault_unaligned", "SIGBUS", "unaligned_load", "unaligned access"},
                      FaultCase{"fault_undefined", "SIGILL", "undefined_instruction", "invalid instruction 0xde01"},
                      FaultCase{"fault_flash_write", "SIGSEGV", "flash_write", "write to flash"}),
    [](const auto& p) { return std::string(p.param.fixture); });

// ---------------------------------------------------------------- sessions as on a board

struct SessionCase {
    const char* name;
    const char* target;  // "remote" or "extended-remote"
    // Has to end with detach rather than kill, because the test body expects the emulator to be
    // alive afterwards and ends it with a signal.
    std::string script;
    // Each expression is searched for in the whole log by itself, so the order of the matches is
    // not checked. A dot does not match a line end in std::regex; an expression that spans lines
    // needs \s or a negated class.
    std::vector<std::string> expect;  // regular expressions the log must hold
    std::vector<std::string> refuse;  // ... and must not
    // Last and with a default, so that a row which needs no options can leave it out.
    std::vector<std::string> args = {};  // wavegen-emu's options besides --state
};

class GdbBoardSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(GdbBoardSession, RunsAsOnTheBoard) {
    REQUIRE_GDB();
    const SessionCase& c = GetParam();
    EmuProcess emu;
    std::vector<std::string> args = c.args;
    args.push_back("--state");
    ASSERT_TRUE(emu.start(args)) << emu.err();
    const std::string log = run_gdb(emu.port, image, c.script, emu.dir, c.target);
    for (const std::string& e : c.expect) EXPECT_TRUE(std::regex_search(log, std::regex(e))) << e << "\n" << log;
    for (const std::string& e : c.refuse) EXPECT_FALSE(std::regex_search(log, std::regex(e))) << e << "\n" << log;
    // Every session leaves the run going: a signal ends it with its outputs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(emu.running()) << emu.err();
    // The signal must go out before finish(), which sets pid to -1 once the run has ended: kill
    // with -1 would address every process this user may signal.
    kill(emu.pid, SIGTERM);
    // finish() returns -1 for a process that a signal killed outright, so 128 + 15 = 143 shows
    // that the emulator caught SIGTERM and exited by itself.
    EXPECT_EQ(emu.finish(), 128 + SIGTERM) << emu.err();
    EXPECT_FALSE(json::parse(emu.out()).empty());
}

// A watchpoint on a setting and one on a register: each stops after the
// accessing instruction, with the old and the new value.
const std::string watch_script =
    "break menu\n"
    "continue\n"
    "delete\n"
    "watch waveData.freq\n"
    "monitor keys hold next 200; wait 300; hold next 200; wait 300; hold up 200\n"
    "continue\n"
    "x/i $pc - 2\n"
    "delete\n"
    "monitor reset halt\n"
    "watch *(unsigned int *) 0x4000003c\n"
    "continue\n"
    "x/i $pc - 2\n"
    "delete\n"
    "detach\n";
// The stop comes after the access, so the instruction at pc - 2 is the 16-bit store that made it:
// a halfword store for the frequency, and for the register a word store at offset 60, which is
// 0x3c, the compare register's place in TIM2 at 0x40000000. Its value goes from 0 after the reset
// to 50.
const std::vector<std::string> watch_expect = {
    "Old value = 5\\s+New value = 6\\s", "<[^>]+>:\\s+strh\\s", "Old value = 0\\s+New value = 50\\s",
    "<HAL_TIM_PWM_ConfigChannel[^>]*>:\\s+str\\s+r\\d, \\[r\\d, #60\\]"};

// The rows rest on gdb's numbering. In board_script the five p commands give $1 to $5, while x
// commands take no number; its flash of 0x0080 = 128 KiB agrees with the region end 0x08020000. A
// register unknown to the target would print as void, which is refused. In limits, five hbreaks
// meet four comparators and are numbered 1 to 5, then three watchpoints meet two and are numbered
// 6 to 8; both refusals are tolerated so that the script reaches monitor limits off.
INSTANTIATE_TEST_SUITE_P(
    Sessions, GdbBoardSession,
    ::testing::Values(
        // The usual board script, then what a Cortex-M0 engineer reads.
        SessionCase{"board_script", "extended-remote",
                    "monitor reset halt\n"
                    "load\n"
                    "break main\n"
                    "continue\n"
                    "p $msp\n"
                    "p $primask\n"
                    "info mem\n"
                    "compare-sections\n"
                    "p $psp\n"
                    "p $control\n"
                    "set $primask = 1\n"
                    "p $primask\n"
                    "set $primask = 0\n"
                    "x/wx 0x40015800\n"
                    "x/3wx 0x1ffff7ac\n"
                    "x/hx 0x1ffff7cc\n"
                    "x/wx 0xe000edf0\n"
                    "monitor reset run\n"
                    "detach\n",
                    {"Loading section \\.text", "Start address 0x0*8[0-9a-f]+, load size",
                     "Breakpoint 1, main \\(\\)", "\\$1 = \\(void \\*\\) 0x20003[0-9a-f]{3}\\n", "\\$2 = 0\\n",
                     "0x08000000 0x08020000 flash blocksize 0x800", "0x20000000 0x20004000 rw",
                     "0x40000000 0x40008000 rw", "Section \\.text, range 0x80000c0 -- 0x[0-9a-f]+: matched",
                     "\\$3 = \\(void \\*\\) 0x0\\n", "\\$4 = 0\\n", "\\$5 = 1\\n", "0x40015800:\\s+0x10006448",
                     "0x1ffff7cc:\\s+0x0080", "0xe000edf0:\\s+0x00030003", "reset; the core runs",
                     "Inferior 1 \\(Remote target\\) detached"},
                    {"MIS-MATCHED", "Load failed", "void\\n"}},
        SessionCase{"watch_after_access", "remote", watch_script, watch_expect, {}},
        // The same on Unicorn: the engine goes back to before the accessing
        // instruction, its register access kept from the board.
        SessionCase{"watch_after_access_on_unicorn", "remote", watch_script, watch_expect, {}, {"--engine", "unicorn"}},
        // The chip's four comparators and two watchpoints, then without limits.
        SessionCase{"limits", "remote",
                    "hbreak main\nhbreak menu\nhbreak Key_Scan\nhbreak Wave_Init\nhbreak LCD_Fill\n" +
                        tolerated("continue") +
                        "delete\n"
                        "watch waveData.freq\nwatch waveData.codeNum\nrwatch atcworkflag\n" +
                        tolerated("continue") +
                        "monitor limits off\n"
                        "continue\n"
                        "delete\n"
                        "detach\n",
                    {"Cannot insert hardware breakpoint [1-5]", "Could not insert hardware watchpoint [678]",
                     "You may have requested too many hardware breakpoints/watchpoints",
                     "breakpoints and watchpoints unlimited", "(read )?[wW]atchpoint [678]: "},
                    {}},
        // A key pressed from the debugger moves the firmware on.
        SessionCase{"tap", "remote",
                    "break menu\n"
                    "continue\n"
                    "delete\n"
                    "monitor state menu.item\n"
                    "monitor tap next\n"
                    "python import threading, os, signal; threading.Timer(1.0, lambda: "
                    "os.kill(os.getpid(), signal.SIGINT)).start()\n"
                    "continue\n"
                    "monitor state menu.item\n"
                    "detach\n",
                    {"key events queued", "\\n0\\n[^$]*Program received signal SIGINT[^$]*\\n[1-9]\\n"},
                    {}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- the wire

class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot use the ASSERT macros, which return from the function, so the
        // result is kept for the test to check through ok().
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Closing the socket is how these tests let a debugger vanish, so the scope of a RawClient
    // decides when the server loses it. An object must not be copied, as both copies would close
    // the same descriptor.
    ~RawClient() { close(fd_); }
    bool ok() const { return ok_; }
    // MSG_NOSIGNAL turns a write to a connection closed by the server into an error return instead
    // of a SIGPIPE that would end the whole test program. The result is dropped; the tests judge
    // by what comes back.
    void send_raw(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // What arrives within the time (stops early once `until` has arrived).
    std::string receive(const std::string& until, int ms = 3000) {
        std::string got;
        // The limit is counted in rounds of at most 10 ms, so 3000 means 300 rounds. A round that
        // gets data at once counts as a full one too, which makes ms an upper bound for the
        // waiting and not a measured time.
        for (int waited = 0; waited < ms && got.find(until) == std::string::npos; waited += 10) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // Zero means that the server closed the connection. Whatever arrived before that is
            // still returned.
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Sends a packet and returns the acknowledgement and the reply.
    std::string ask(const std::string& payload) {
        // frame() puts the payload between $ and #, followed by the sum of its bytes modulo 256 as
        // two hex digits. For S05 that is 0x53 + 0x30 + 0x35 = 0xb8, the ending seen in the
        // expected replies.
        send_raw(emu::gdb::frame(payload));
        std::string r = receive("#");
        const auto hash = r.find('#');
        if (hash != std::string::npos && r.size() < hash + 3) r += receive("", 100);
        return r;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Four clients use one emulator in turn, which works because detach and a closed connection leave
// it running. It has no time limit, so the kill of the last session is what ends it.
TEST(GdbSession, DetachedReconnectedResetAndASecondDebuggerRefused) {
    REQUIRE_GDB();
    EmuProcess emu;
    ASSERT_TRUE(emu.start({"--state"})) << emu.err();
    const std::string first = run_gdb(emu.port, image, "break menu\ncontinue\ndelete\ndetach\n", emu.dir);
    EXPECT_TRUE(has(first, "Breakpoint 1, menu ()")) << first;
    // The target ran on; the next debugger halts it where it is.
    const std::string second = run_gdb(emu.port, image,
                                       "monitor state t_ms\n"
                                       "monitor reset run\n"
                                       "shell sleep 0.3\n"
                                       "monitor state t_ms\n"
                                       "detach\n",
                                       emu.dir);
    std::vector<double> t;
    std::istringstream lines(second);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, std::regex("[0-9]+(\\.[0-9]+)?"))) t.push_back(std::stod(line));
    ASSERT_EQ(t.size(), 2u) << second;
    EXPECT_GT(t[0], 2400.0) << "halted on connect after the first session's run on";
    // The time is expected to count on across the reset of the core, not to start again from 0.
    EXPECT_GT(t[1], t[0]) << "runs on after reset run";
    EXPECT_TRUE(has(second, "reset; the core runs")) << second;
    // One debugger at a time: the second is refused at once, with a word on stderr.
    {
        RawClient a(emu.port);
        ASSERT_TRUE(a.ok());
        // The plus acknowledges the packet and S05 reports a halt with signal 5, SIGTRAP. This
        // client stays connected while the second one tries.
        EXPECT_EQ(a.ask("?"), "+$S05#b8");
        RawClient b(emu.port);
        ASSERT_TRUE(b.ok());
        // The text never is not sent by the server, so the read goes on until the connection is
        // closed and returns what came before that, which must be nothing.
        EXPECT_EQ(b.receive("never", 3000), "") << "closed at once";
        EXPECT_EQ(a.ask("qC"), "+$QC1#c5") << "the first goes on";
    }
    EXPECT_TRUE(has(emu.err(), "refused a second debugger")) << emu.err();
    // Both raw clients are gone at the end of the block above, so the place for a debugger is free
    // again.
    const std::string last = run_gdb(emu.port, image, "kill\n", emu.dir);
    EXPECT_EQ(emu.finish(), 0) << emu.err() << last;
}

TEST(GdbServerWire, ASignalEndsARunWaitingForItsDebuggerOrHaltedByIt) {
    for (const bool attached : {false, true}) {
        EmuProcess emu;
        ASSERT_TRUE(emu.start({"--image", image_test::fixture_path("cycles"), "--state"})) << emu.err();
        // Held by pointer because the first round has no client. In the second round it stays
        // connected until after finish(), so the signal meets a run that is halted by a debugger.
        std::unique_ptr<RawClient> c;
        if (attached) {
            c = std::make_unique<RawClient>(emu.port);
            EXPECT_EQ(c->ask("?"), "+$S05#b8");
        }
        kill(emu.pid, SIGINT);
        // 128 + 2 = 130, an exit of the emulator's own; a process killed by the signal would give
        // -1 here.
        EXPECT_EQ(emu.finish(10), 128 + SIGINT) << emu.err();
        EXPECT_TRUE(has(emu.err(), "stopped by SIGINT")) << emu.err();
        EXPECT_EQ(json::parse(emu.out())["t_ms"], 0.0) << "the core never ran";
    }
}

TEST(GdbServerWire, CtrlCIsFoundUnderAFloodWithTheMemoryBounded) {
    EmuProcess emu;
    // An hour of virtual time, so that the run does not reach its end while the flood is going on.
    ASSERT_TRUE(emu.start({"--ms", "3600000", "--state"})) << emu.err();
    RawClient c(emu.port);
    ASSERT_TRUE(c.ok());
    // From here on neither side sends acknowledgements, so the stop reply can be awaited without a
    // plus in front of it.
    EXPECT_EQ(c.ask("QStartNoAckMode"), "+$OK#9a");
    c.send_raw(emu::gdb::frame("c"));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up: what the run itself holds
    const long before = emu.rss_kib();
    // 65536 plus signs, which form no packet and need no answer, but which the server has to read
    // past to find the Ctrl-C behind them.
    const std::string flood(1 << 16, '+');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::uint64_t sent = 0;
    while (std::chrono::steady_clock::now() < until) {
        c.send_raw(flood);
        sent += flood.size();
    }
    // Taken before the Ctrl-C goes out, while the core is still running under the flood.
    const long after = emu.rss_kib();
    c.send_raw("\x03");
    // T02 is a stop with signal 2, SIGINT. The long limit allows for the bytes still queued ahead
    // of the Ctrl-C.
    const std::string stop = c.receive("$T02#b6", 20000);
    EXPECT_TRUE(has(stop, "$T02#b6")) << stop << "\n" << sent << " bytes of flood";
    // At least 1 MiB must have gone out; with less, the memory check below would say little.
    EXPECT_GT(sent, 1u << 20);
    EXPECT_LT(after - before, 8192) << "KiB grown under " << sent << " bytes of flood";
    c.send_raw(emu::gdb::frame("k"));
    EXPECT_EQ(emu.finish(), 0) << emu.err();
}

TEST(GdbServerWire, BadTruncatedAndUnknownPacketsGetErrorsAndTheRunGoesOn) {
    EmuProcess emu;
    ASSERT_TRUE(emu.start({"--image", image_test::fixture_path("cycles"), "--state"})) << emu.err();
    RawClient c(emu.port);
    ASSERT_TRUE(c.ok());
    c.send_raw("$g#00");
    EXPECT_EQ(c.receive("-"), "-") << "a wrong checksum is answered with a request to resend";
    // A $ cannot occur inside a packet unescaped, so it starts a new one: the cut m packet is
    // refused with a minus, and the ? packet after it, whose checksum is the character's own code
    // 0x3f, is answered as usual.
    c.send_raw("$m8000000,4$?#3f");
    EXPECT_EQ(c.receive("S05#b8"), "-+$S05#b8") << "a packet cut short by another";
    // The checksum is right: 0x5000 equal bytes add up to a multiple of 256, which is 00. The
    // refusal is therefore due to the length alone.
    c.send_raw("$" + std::string(0x5000, 'm') + "#00");
    EXPECT_EQ(c.receive("-"), "-") << "an oversized packet";
    struct Ask {
        // The reply is the bare payload, framed when it is compared. An empty one is the
        // protocol's answer to a packet the server does not know.
        std::string packet, reply;
    };
    // The rows share one connection and run in order, and some depend on earlier ones: the CRC is
    // that of the four bytes written by the M packet, and primask is set, read and cleared again.
    // Register and memory contents are in target byte order, lowest byte first, so 00400020 for
    // msp is 0x20004000.
    const Ask asks[] = {
        {"mfffffffc,4", "E14"},   // no memory there, and no wrap-around to 0
        {"m60000000,4", "E14"},   // unmapped
        {"m40009000,4", "E14"},   // a reserved peripheral block
        {"mzz,4", "E01"},
        {"m8000000", "E01"},
        {"M20000000,4:0011", "E01"},  // fewer bytes than said
        {"Z2,60000000,4", "E01"},     // a watchpoint needs mapped memory
        {"Z2,40009000,4", "E01"},     // ... or a register of the board
        {"Z2,8000000,4", "OK"},       // flash
        {"z2,8000000,4", "OK"},
        {"Z9,8000000,2", ""},
        {"p99", "E01"},
        {"P1=12", "E01"},
        {"G00", "E01"},
        {"vCont;x", "E01"},
        {"vCont;", "E01"},
        {"C", "E01"},
        {"qFrobnicate", ""},
        {"qXfer:features:read:other.xml:0,100", "E00"},
        {"qRcmd,zz", "E01"},
        // The run is intact after all that.
        {"M20000000,4:04030201", "OK"},
        {"m20000000,4", "04030201"},
        {"X20000004,1:}", "OK"},  // goes out escaped as "}]"
        {"m20000004,1", "7d"},
        {"p10", "00000001"},         // xpsr: Thumb bit, thread mode
        {"p11", "00400020"},         // msp
        {"p12", "00000000"},         // psp
        {"p13", "00"},               // primask
        {"P13=01", "OK"},
        {"p13", "01"},
        {"P13=00", "OK"},
        {"p14", "00"},               // control
        {"p15", "E01"},
        {"m40015800,4", "48640010"},  // DBGMCU IDCODE: device 0x448
        {"me000edf0,4", "03000300"},  // DHCSR: halted
        {"m1ffff7cc,2", "8000"},      // 128 KiB of flash
        {"qCRC:20000000,4", "C1dabe74f"},  // gdb's CRC-32 of 04 03 02 01
    };
    for (const Ask& a : asks) {
        const std::string r = c.ask(a.packet);
        EXPECT_EQ(r, "+" + emu::gdb::frame(a.reply)) << a.packet;
    }
    // Binary data that ends in a lone escape.
    const std::string lone = "X20000000,1:}";
    // Two hex digits and the terminating zero. The packet is put together by hand because frame()
    // would escape the closing brace; its checksum is correct, so the E01 is for the data and not
    // for the transfer.
    char sum[3];
    std::snprintf(sum, sizeof sum, "%02x", emu::gdb::checksum(lone));
    c.send_raw("$" + lone + "#" + sum);
    EXPECT_EQ(c.receive("#"), "+" + emu::gdb::frame("E01"));
    // An unknown monitor command: its message as console output, then an error.
    c.send_raw(emu::gdb::frame("qRcmd," + emu::gdb::to_hex("frobnicate")));
    // Waits for the error packet, the last of the answer, so that the console output sent ahead of
    // it is in the string too.
    const std::string rcmd = c.receive("$E01#a6");
    EXPECT_EQ(rcmd.rfind("+$O", 0), 0u) << rcmd;
    EXPECT_TRUE(has(rcmd, emu::gdb::to_hex("unknown monitor command 'frobnicate'"))) << rcmd;
    // Without acknowledgements a bad packet is answered with an error.
    EXPECT_EQ(c.ask("QStartNoAckMode"), "+$OK#9a");
    c.send_raw("$g#00");
    EXPECT_EQ(c.receive("#"), "$E01#a6");
    // Ctrl-C stops a continue.
    c.send_raw(emu::gdb::frame("c"));
    // A continue has no reply until the core stops, so silence is what shows that it runs.
    EXPECT_EQ(c.receive("#", 300), "") << "still running";
    c.send_raw("\x03");
    EXPECT_EQ(c.receive("#"), "$T02#b6");
    c.send_raw(emu::gdb::frame("k"));
    EXPECT_EQ(emu.finish(), 0) << emu.err();
    EXPECT_FALSE(emu.out().empty());
}

TEST(GdbServerWire, ADebuggerThatGoesAwayLeavesTheRunToItsEnd) {
    EmuProcess emu;
    ASSERT_TRUE(emu.start({"--image", image_test::fixture_path("cycles"), "--ms", "3000", "--state"})) << emu.err();
    {
        RawClient c(emu.port);
        ASSERT_TRUE(c.ok());
        c.send_raw(emu::gdb::frame("c"));
        // The acknowledgement shows that the server has taken the continue before the block ends
        // and closes the connection. Without this wait the test would not know whether the run had
        // been started.
        EXPECT_EQ(c.receive("+").substr(0, 1), "+");
    }
    EXPECT_EQ(emu.finish(), 0) << emu.err();
    EXPECT_NEAR(json::parse(emu.out())["t_ms"].get<double>(), 3000.0, 0.1);
}

TEST(GdbOption, BadPortsAreRefusedWithStatus2BeforeAnythingRuns) {
    const testing_support::TempDir dir;
    // A port already taken.
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the initialisation, so bind lets the system choose a free one and
    // getsockname afterwards tells which. The socket has to stay open until the loop is done, or
    // the last case would find its port free.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string busy = std::to_string(ntohs(a.sin_port));
    struct Case {
        std::string value, message;
    };
    // 65536 is one more than the highest 16-bit port number. The last value is well formed and
    // fails later than the others, when the emulator tries to listen.
    const Case cases[] = {{"http", "--gdb: 'http' is not a TCP port"},
                          {"65536", "--gdb: '65536' is not a TCP port"},
                          {"-1", "--gdb: '-1'"},
                          {busy, "cannot listen on localhost:" + busy}};
    for (const Case& c : cases) {
        const auto r = testing_support::run_program(gdb_test::emu_path,
                                                    {"--gdb", c.value, "--state", "--screen", dir / "s.png"});
        EXPECT_EQ(r.status, 2) << c.value;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        // One line end means one message, so no usage text or second error follows the reason.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(read_file(dir / "s.png").empty());
    }
    close(taken);
    const auto missing = testing_support::run_program(gdb_test::emu_path, {"--gdb"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(has(missing.err, "--gdb needs a TCP port")) << missing.err;
    // The host runner executes no emulated core for a debugger to attach to, and it treats the
    // option as unknown.
    const auto sim = testing_support::run_program(testing_support::sim_program, {"--gdb", "0"});
    EXPECT_EQ(sim.status, 2);
    EXPECT_TRUE(has(sim.err, "unknown option '--gdb'")) << sim.err;
}

}  // namespace

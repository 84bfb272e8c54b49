/*
 * Builds the --help and --version texts of the three programs and answers which options each one
 * has. One table feeds both: every row carries a bit set of programs, help_text prints the rows
 * whose set holds the program's bit, and has_option searches by the same test, so a row added to
 * the table is at once documented and known. The rest of the help is fixed text, wrapped by hand.
 * The functions keep no state and can be called in any order.
 */
#include "sim/runner/help.hpp"

#include <array>

#include "sim/runner/version.hpp"

namespace runner {
namespace {

// A program's bit sits at the position of its enumerator: sim, emu and robust give 1, 2 and 4, so
// both is 3 and all is 7. option_lines and has_option shift by the same enumerator, which keeps
// the bits right if Program is reordered.
constexpr unsigned sim_bit = 1u << unsigned(Program::sim);
constexpr unsigned emu_bit = 1u << unsigned(Program::emu);
constexpr unsigned robust_bit = 1u << unsigned(Program::robust);
constexpr unsigned both = sim_bit | emu_bit;
// A new program has to be added here as well, or its help would lack --help and --version.
constexpr unsigned all = both | robust_bit;

// The order is the order of --help and the man pages.
constexpr OptionHelp options[] = {
    // wavegen-emu only
    {"--image", "PATH", "build/chip/wavegen.elf",
     "the ARM image to run (default: the build's build/chip/wavegen.elf, or share/wavegen/wavegen.elf beside an installed wavegen-emu)",
     emu_bit},
    // the board
    {"--eeprom", "FILE", "eeprom.bin",
     "the EEPROM's 256 bytes; a missing file starts blank (all 0xFF); written back at the end of the run",
     both},
    {"--eeprom-readonly", "", "", "read the --eeprom file but never write it back", both},
    {"--no-eeprom", "", "", "no EEPROM on the bus (it never acknowledges)", both},
    {"--fault", "FAULT", "hsi48-dead",
     "make the board fail on demand (repeatable): i2c-nack:N[:B], i2c-stuck:MS, power-cut:write=N[:SEED], power-cut:ms=T[:SEED], spi-stall:MS, dac-underrun:MS, hsi48-dead, bounce:MS[:SEED]",
     both},
    // the run
    {"--keys", "SCRIPT", "scripts/demo.keys", "press the front panel's keys as the script says (see Key scripts)", both},
    {"--ms", "N", "3000",
     "virtual run time from reset in ms (1..86400000; default: the key script's length + 500, at least 3000)",
     both},
    {"--window", "", "",
     "a front-panel window (SDL2): the panel, the five keys, the outputs live; the run lasts until the window is closed (or --ms ends it)",
     both},
    {"--speed", "X|max", "2",
     "virtual time at X times real time (0.01..1000; default 1 with --window), or unpaced",
     both},
    {"--window-events", "FILE", "events.txt",
     "feed the window events at virtual times: MS keydown NAME, MS keyup NAME (SDL key names), MS mousedown X Y, MS mouseup X Y, MS quit",
     both},
    {"--window-shot", "FILE", "window.png", "the window's last frame, PNG", both},
    {"--window-stats", "", "", "the window's share of the run (input, drawing), on stderr", both},
    {"--gdb", "PORT", "0",
     "wait at the reset vector for gdb on localhost:PORT (0: any free port, printed on stderr); the run lasts until gdb ends it",
     emu_bit},
    {"--engine", "own|unicorn", "unicorn",
     "the instruction engine: our interpreter (default) or Unicorn, the reference it is checked against; the outputs are the same",
     emu_bit},
    {"--no-fast-forward", "", "",
     "work out every DAC sample and PWM edge as an event of its own, and every pixel's SPI transfer afresh (slower; the outputs are the same)",
     sim_bit},
    {"--no-fast-forward", "", "",
     "run every polling loop instruction by instruction, not skipped to the next event (slower; the outputs are the same)",
     emu_bit},
    // what the run leaves
    {"--screen", "FILE", "screen.png", "the panel at the end, PNG", both},
    {"--scale", "N", "2", "--screen N times larger (1..8)", both},
    {"--scope", "FILE", "scope.png", "plot of the DAC and PWM outputs over the last periods, PNG", both},
    {"--trace", "FILE", "trace.csv", "CSV of the DAC output and the PWM edges over the last periods", both},
    {"--vcd", "FILE", "run.vcd", "the pins and buses as a VCD waveform dump (- or a FIFO: streamed as the run goes)", both},
    {"--vcd-from", "MS", "10", "start the VCD dump at MS ms after reset (needs --vcd)", both},
    {"--state", "", "", "print the end state as one JSON object on stdout", both},
    {"--junit", "FILE", "report.xml", "a JUnit XML report of the key script's expectations (one test case, a failure each)", both},
    {"--stop-on-failure", "", "", "end the run at the key script's first failed expectation", both},
    {"--coverage", "FILE", "coverage.info", "an lcov tracefile of the image's source lines and functions that ran", emu_bit},
    {"--timeline", "FILE", "timeline.json",
     "a Chrome trace-event JSON of the run (Perfetto, chrome://tracing): handlers, main loop passes, drawing and synthesis calls, DAC restarts",
     emu_bit},
    {"--timeline-from", "MS", "10", "start the timeline at MS ms after reset (needs --timeline)", emu_bit},
    {"--profile", "", "",
     "on stderr: cycles per call of the main functions, deepest stack, speed (wavegen-emu); the page-refreshing passes (wavegen-sim)",
     both},
    {"--quiet", "", "", "no progress line on stderr", both},
    // wavegen-robust
    {"--runner", "sim|emu|both", "sim", "which runner the cases run on (default both)", robust_bit},
    {"--seed", "N", "1", "the campaign's seed (default 1)", robust_bit},
    {"--cases", "N", "4", "how many cases (1..1000000, default 10)", robust_bit},
    {"--jobs", "N", "2", "cases run at the same time (1..64, default 2)", robust_bit},
    {"--case", "SEED", "0x1", "run the one case of this seed, as a FAILED line names it", robust_bit},
    {"--timeout", "S", "300", "a case that runs longer is killed and fails (1..3600 s, default 300)", robust_bit},
    {"--verbose", "", "", "a line for every case, not only the failed ones", robust_bit},
    // everyone
    {"--help", "", "", "this text, then exit", all},
    {"--version", "", "", "the version and the commit it was built from, then exit", all},
};

// Copied by hand from what parse_key_script does: the 100 ms and 150 ms are tap_press_ms and
// after_release_ms, and the key names are those of key_named, so a change there needs one here. By
// these times tap next*3 takes 3 * (100 + 150) = 750 ms.
constexpr const char* key_scripts =
    "Key scripts:\n"
    "  One step a line; '#' starts a comment. Times in milliseconds.\n"
    "  wait MS         let MS pass\n"
    "  tap KEY[*N]     press KEY for 100 ms, release, wait 150 ms (N times)\n"
    "  hold KEY MS     press KEY for MS, release, wait 150 ms\n"
    "  KEY is one of: page next down spare up. Start-up takes about 2.4 s, so\n"
    "  scripts begin with wait 3000.\n"
    "  expect PATH OP VALUE        check a value of the --state object now\n"
    "  expect PATH ~ VALUE TOL[%]  the same within a tolerance\n"
    "  wait-until PATH OP VALUE MS run until it holds, failing after MS\n"
    "  screenshot FILE             the panel now, PNG\n"
    "  expect-screen FILE [TOL]    the panel now against a PNG (TOL per channel)\n"
    "  eeprom none|FILE, fault F   set-up lines, before the first step\n"
    "  PATH as settings.wave.freq; OP one of == != < <= > >=. A failure prints\n"
    "  FILE:LINE: expected ..., got ... and the run goes on. Files are relative\n"
    "  to the script's folder. See docs/scenarios.md.\n";

// Printed for both runners, whether or not --window is given; each pair names the computer's key
// first, then the panel key in capitals.
constexpr const char* window_keys =
    "Window keys:\n"
    "  Tab PAGE, Enter NEXT, Down DOWN, Up UP, Space SPARE; Escape ends the run.\n";

// The last row follows the shell's convention: SIGINT is 2 and gives 130, SIGTERM is 15 and gives
// 143.
constexpr const char* runner_exit =
    "Exit status:\n"
    "  0   the run ended and every output was written\n"
    "  1   an output (the EEPROM file, a picture, the trace) could not be written,\n"
    "      or an expectation of the key script failed\n"
    "  2   a bad option, key script or file; nothing was run or written\n"
    "  3   the image faulted (hard fault, unhandled interrupt, stack overflow)\n"
    "  128+N  SIGINT, SIGTERM or SIGHUP (N) ended the run; its outputs were written\n";

// wavegen-robust has its own list because its status 1 speaks of failed cases, not of outputs that
// could not be written.
constexpr const char* robust_exit =
    "Exit status:\n"
    "  0   every case kept its invariants\n"
    "  1   a case failed (its FAILED line says how to rerun it)\n"
    "  2   a bad option\n";

// One option a paragraph: the name in the first column, the text wrapped beside it.
std::string option_lines(Program p) {
    // The text starts after 22 characters and a line ends at 79 at the latest, which leaves 57 for
    // words and fits a terminal of 80 columns.
    constexpr std::size_t column = 22, width = 79;
    std::string s;
    const unsigned bit = 1u << unsigned(p);
    for (const OptionHelp& o : options) {
        // --no-fast-forward has two rows with different texts, one for each runner. That works
        // because their program sets do not overlap; if they did, one program would print the
        // option twice.
        if (!(o.programs & bit)) continue;
        std::string line = std::string("  ") + o.name + (*o.arg ? std::string(" ") + o.arg : std::string());
        // At least two spaces must part the name from its text. "  --eeprom FILE" is 15 long and
        // shares its line with the text; "  --window-events FILE" is 22, so 22 + 2 > 22 puts it on
        // a line of its own and the text starts below.
        if (line.size() + 2 > column) {
            s += line + "\n";
            line.clear();
        }
        // Pads the name, or the line just cleared, so that both cases go on from the same column.
        line.resize(column, ' ');
        std::string_view text = o.text;
        bool first_word = true;
        while (!text.empty()) {
            const auto sp = text.find(' ');
            const std::string_view word = text.substr(0, sp);
            // After the last word there is no space left to find; the empty view ends the loop.
            text = sp == std::string_view::npos ? std::string_view{} : text.substr(sp + 1);
            // The 1 is the space before the word: at 72 characters a word of 6 still fits (79),
            // one of 7 wraps. The first word on a line is exempt, so a word longer than 57
            // overruns the width instead of leaving an empty line before it.
            if (!first_word && line.size() + 1 + word.size() > width) {
                s += line + "\n";
                line.assign(column, ' ');
                first_word = true;
            }
            if (!first_word) line += ' ';
            line += word;
            first_word = false;
        }
        s += line + "\n";
    }
    return s;
}

}  // namespace

// The span points into a constant array, so it stays valid for the whole run; the rows come
// unfiltered and a caller has to test programs itself.
std::span<const OptionHelp> option_table() { return options; }

// The name must match in full with its dashes: "--ms" is found, "ms" or "--m" is not. An option of
// another program counts as unknown, so --gdb is false for wavegen-sim.
bool has_option(Program p, std::string_view name) {
    for (const OptionHelp& o : options)
        if ((o.programs & (1u << unsigned(p))) && name == o.name) return true;
    return false;
}

const char* program_name(Program p) {
    // Without a default label a compiler can warn when a new Program has no case; the return after
    // the switch serves a value outside the enum.
    switch (p) {
    case Program::sim: return "wavegen-sim";
    case Program::emu: return "wavegen-emu";
    case Program::robust: return "wavegen-robust";
    }
    return "wavegen";
}

std::string help_text(Program p) {
    std::string s;
    switch (p) {
    case Program::sim:
        s = "Usage: wavegen-sim [OPTION]...\n"
            "Run the wavegen firmware, compiled for this computer, on the model of its board\n"
            "(STM32F072CB, SPI panel, I2C EEPROM, five keys, DAC and PWM outputs).\n";
        break;
    case Program::emu:
        s = "Usage: wavegen-emu [OPTION]...\n"
            "Run the wavegen firmware's ARM image on an emulated Cortex-M0 and the model of\n"
            "its board (STM32F072CB, SPI panel, I2C EEPROM, five keys, DAC and PWM outputs).\n";
        break;
    case Program::robust:
        s = "Usage: wavegen-robust [OPTION]...\n"
            "Run seeded random cases (EEPROM images, key presses, chattering keys) on the\n"
            "runners and check the invariants of the settings, outputs, EEPROM and panel\n"
            "after each. Every case runs in a process of its own.\n";
        break;
    }
    s += "\nOptions:\n" + option_lines(p) + "\n";
    // The key script and window options are not in this program's set, so their sections are left
    // out and its own exit statuses close the text.
    if (p == Program::robust) {
        s += robust_exit;
        return s;
    }
    // Each section ends in one newline, and the one added after it makes the blank line between
    // sections.
    s += key_scripts;
    s += "\n";
    s += window_keys;
    s += "\n";
    s += "Output:\n"
         "  Standard output carries only the --state JSON. Messages, --profile and the\n"
         "  progress line (on a terminal, for runs longer than about 2 s) go to stderr.\n"
         "  Everything named on the command line is checked before the run starts.\n\n";
    s += runner_exit;
    return s;
}

std::string version_text(Program p) {
    // The first operand is made a std::string because two plain C strings cannot be joined with +.
    // The newline is included, so the text can be printed as it is.
    return std::string(program_name(p)) + " " + build_version() + " (commit " + build_commit() + ")\n";
}

}  // namespace runner

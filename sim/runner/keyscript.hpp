// Key scripts: presses and waits in virtual time, the expectations checked at
// the times they stand at, and the run's set-up. One grammar for every reader
// (the runners' --keys, the debugger's inline keys, the parser fuzz target).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.hpp"

namespace runner {

// A script runs in segments: each wait-until ends one, and the next starts
// when its condition held (or it timed out). Times are from the start of the
// step's segment; segment 0 starts at reset, so a script without wait-until
// has times from reset.
struct KeyEvent {
    sim::Ticks t;
    sim::Key key;
    bool pressed;
    unsigned segment = 0;
};

// What an expectation compares a value of the --state object with.
struct Expected {
    enum class Kind { number, boolean, word };
    Kind kind = Kind::number;
    double number = 0;
    bool boolean = false;
    std::string word;  // also "null" for a value that is null
};

enum class CompareOp { eq, ne, lt, le, gt, ge, near };

struct Condition {
    std::string path;  // "settings.wave.freq": keys of the state object joined by '.'
    CompareOp op = CompareOp::eq;
    Expected value;
    double tolerance = 0;  // near: absolute, or a percentage of the value
    bool tolerance_pct = false;
    std::string text;  // as the script wrote it, for messages
};

struct Check {
    enum class Kind { expect, wait_until, screenshot, expect_screen };
    Kind kind = Kind::expect;
    unsigned line = 0;
    sim::Ticks t = 0;
    unsigned segment = 0;
    Condition condition;           // expect, wait_until
    std::uint64_t within_ms = 0;   // wait_until: fails when not held within this
    std::string file;              // screenshot, expect_screen: as written
    unsigned channel_tolerance = 0;  // expect_screen: per-channel difference allowed
};

// Lines before the first step that set the run up.
struct ScriptSetup {
    bool no_eeprom = false;                 // eeprom none
    std::optional<std::string> eeprom_file;  // eeprom FILE (as written; read, never written back)
    unsigned eeprom_line = 0;
    std::vector<std::string> faults;        // fault FAULT, as --fault takes it
};

struct KeyScript {
    std::vector<KeyEvent> events;
    std::vector<Check> checks;
    // Each segment's length: to its wait-until, or for the last to its last step.
    std::vector<std::uint64_t> segment_ms{0};
    // The longest the script runs: every wait-until to its time-out.
    std::uint64_t length_ms = 0;
    ScriptSetup setup;
};

// A whole decimal number of 64 bits (no sign, no blanks), or nullopt.
std::optional<std::uint64_t> parse_count(std::string_view s);
// v in decimal with a comma between groups of three digits, as the profiles print counts.
std::string grouped(std::uint64_t v);

// Parses a script ('#' starts a comment):
//   wait MS | tap KEY[*N] | hold KEY MS
//   expect PATH OP VALUE | expect PATH ~ VALUE TOL[%]
//   wait-until PATH OP VALUE MS | wait-until PATH ~ VALUE TOL[%] MS
//   screenshot FILE | expect-screen FILE [TOL]
//   eeprom none | eeprom FILE | fault FAULT  (before the first step)
// OP is == != < <= > >=; VALUE a number, true, false or a word.
// On error returns nullopt and sets error to "line N: what".
std::optional<KeyScript> parse_key_script(const std::string& text, std::string& error);

}  // namespace runner

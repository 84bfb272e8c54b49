// What both runners share: the command line, the key script, the run's
// outputs (screen, scope, trace, state) and the EEPROM file.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.hpp"
#include "sim/runner/keyscript.hpp"

namespace runner {

struct Options {
    std::optional<std::string> eeprom_file;  // --eeprom
    bool eeprom_readonly = false;             // --eeprom-readonly: read the file, never write it
    bool no_eeprom = false;                   // --no-eeprom
    std::optional<std::string> keys_file;     // --keys
    std::optional<std::uint64_t> ms;          // --ms
    std::optional<std::string> screen_file;   // --screen
    unsigned screen_scale = 1;                // --scale N (screen picture only)
    std::optional<std::string> scope_file;    // --scope
    std::optional<std::string> trace_file;    // --trace
    bool state = false;                       // --state
    bool quiet = false;                       // --quiet: no progress line
    std::optional<std::string> vcd_file;      // --vcd
    std::optional<std::uint64_t> vcd_from_ms; // --vcd-from
    sim::FaultPlan faults;                    // --fault FAULT, repeatable
    // Emulated run only.
    std::optional<std::string> image;         // --image
    bool profile = false;                     // --profile
    bool fast_forward = true;                 // off with --no-fast-forward (host run: the DAC stream run ahead)
    bool unicorn = false;                     // --engine unicorn: Unicorn runs the instructions
    std::optional<std::uint16_t> gdb_port;    // --gdb PORT (0: any free port)
    // Live run (both runners): the front-panel window and real-time pacing.
    bool window = false;                          // --window
    std::optional<double> speed;                  // --speed X | max (infinity); default 1 with --window
    std::optional<std::string> window_events;     // --window-events FILE: window events at virtual times
    std::optional<std::string> window_shot;       // --window-shot FILE: the window's last frame, PNG
    bool window_stats = false;                    // --window-stats: the window's share of the run, on stderr
    // Scenarios: the key script's expectations.
    std::optional<std::string> junit_file;        // --junit FILE: a JUnit XML report of the expectations
    bool stop_on_failure = false;                 // --stop-on-failure: end the run at the first failed one
    // Emulated run only: what the image did.
    std::optional<std::string> coverage_file;     // --coverage FILE: an lcov tracefile of the lines run
    std::optional<std::string> timeline_file;     // --timeline FILE: a Chrome trace-event JSON of the run
    std::optional<std::uint64_t> timeline_from_ms; // --timeline-from MS
};

// The firmware's own variables, as each runner reads them.
struct FirmwareState {
    std::uint8_t kind = 0;
    struct {
        std::uint16_t freq = 0;
        std::uint8_t freqScale = 0, precision = 0;
        std::uint16_t codeNum = 0;
        std::uint8_t maxVal = 0, minVal = 0;
    } wave;
    struct {
        std::uint16_t freq = 0;
        std::uint8_t freqScale = 0, duty = 0;
    } pwm;
    std::uint8_t page = 0, item = 0;
    std::uint8_t atcworkflag = 0;
};

// One way of running the firmware on the board model.
class Engine {
public:
    virtual ~Engine() = default;
    // Runs from reset until virtual time `end`. Returns 0, or 3 after a fault
    // (having printed its one-line report to stderr).
    virtual int run(sim::Board& board, sim::Ticks end) = 0;
    // Also valid during run(), from an event the board runs.
    virtual FirmwareState firmware_state() = 0;
    // From an event the board runs during run(): end the run at the current
    // virtual time (the window was closed).
    virtual void end_now() = 0;
    // After every check of the command line, before the run: open what the
    // engine serves (the debugger's port). False with a one-line error.
    virtual bool open_ports(const Options&, std::string&) { return true; }
    // Extra output after the run (e.g. --profile); default nothing.
    virtual void report(const Options&) {}
    // Files the engine writes after the run, also after a fault (--coverage,
    // --timeline); "" or a one-line error.
    virtual std::string write_outputs(const Options&) { return {}; }
    // Called about every 16 ms of wall time while a debugger holds the core
    // (the window keeps drawing and taking input); false ends the run.
    std::function<bool()> while_halted;
};

// The whole runner: parse argv (exit 2 on a bad option, script or EEPROM
// file), build the board, run the engine made by make_engine, write outputs.
using EngineFactory = Engine* (*)(const Options&, std::string& error);
int run_main(int argc, char** argv, bool emulated, EngineFactory make_engine);

}  // namespace runner

// The runner's command line and the order of a run, shared by wavegen-sim and
// wavegen-emu.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string_view>

#include "sim/runner/help.hpp"
#include "sim/runner/input.hpp"
#include "sim/runner/live.hpp"
#include "sim/runner/outputs.hpp"
#include "sim/runner/progress.hpp"
#include "sim/runner/runner.hpp"
#include "sim/runner/scenario.hpp"
#include "sim/runner/stop.hpp"
#include "sim/runner/vcd.hpp"

namespace runner {
namespace {

// Shortest run when --ms is not given: a 2000 ms script still gets 3000 ms, while one of 4000 ms
// gets 4500 with the tail below.
constexpr std::uint64_t min_run_ms = 3000;
constexpr std::uint64_t script_tail_ms = 500;
// 24 hours, or 86400000 ms. It bounds --ms and is the run length under a debugger or with the
// window when --ms is absent.
constexpr std::uint64_t max_run_ms = 24ull * 3600 * 1000;
// How often in virtual time the run looks for a stop request.
constexpr sim::Ticks stop_poll_ticks = 10 * sim::ticks_per_ms;

// Ends the run at the first poll after SIGINT, SIGTERM or SIGHUP.
void poll_stop(sim::Board& board, Engine& engine) {
    // Once a stop is seen nothing more is scheduled, so end_now is called once from this chain of
    // polls.
    if (stop_requested()) {
        engine.end_now();
        return;
    }
    // Both references are kept in the scheduled call, so board and engine must outlive the run.
    board.schedule_at(board.now() + stop_poll_ticks, [&board, &engine] { poll_stop(board, engine); });
}

// Parses argv into options; returns false with a one-line error.
bool parse_options(int argc, char** argv, bool emulated, Options& o, std::string& error) {
    // Remembered apart because screen_scale is a plain number and cannot tell a given value from
    // its default.
    bool scale_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Every option is in help.cpp's table: one that is not is refused.
        if (a.starts_with("--") && !has_option(emulated ? Program::emu : Program::sim, a)) {
            error = "unknown option " + in_quotes(a);
            return false;
        }
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // It is taken whatever it looks like, even with leading dashes.
        auto value = [&](const char* what) -> std::optional<std::string> {
            if (i + 1 >= argc) {
                error = std::string(a) + " needs " + what;
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        if (a == "--eeprom") {
            auto v = value("a file name");
            if (!v) return false;
            o.eeprom_file = *v;
        } else if (a == "--eeprom-readonly") {
            o.eeprom_readonly = true;
        } else if (a == "--no-eeprom") {
            o.no_eeprom = true;
        } else if (a == "--keys") {
            auto v = value("a script file");
            if (!v) return false;
            o.keys_file = *v;
        } else if (a == "--ms") {
            auto v = value("a number of milliseconds");
            if (!v) return false;
            auto n = parse_count(*v);
            if (!n || *n == 0 || *n > max_run_ms) {
                error = "--ms: " + in_quotes(*v) + " is not a run time in milliseconds (1.." + std::to_string(max_run_ms) + ")";
                return false;
            }
            o.ms = *n;
        } else if (a == "--screen") {
            auto v = value("a PNG file name");
            if (!v) return false;
            o.screen_file = *v;
        } else if (a == "--scale") {
            auto v = value("a scale factor");
            if (!v) return false;
            auto n = parse_count(*v);
            if (!n || *n < 1 || *n > 8) {
                error = "--scale: " + in_quotes(*v) + " is not a scale factor from 1 to 8";
                return false;
            }
            o.screen_scale = static_cast<unsigned>(*n);
            scale_given = true;
        } else if (a == "--scope") {
            auto v = value("a PNG file name");
            if (!v) return false;
            o.scope_file = *v;
        } else if (a == "--trace") {
            auto v = value("a CSV file name");
            if (!v) return false;
            o.trace_file = *v;
        } else if (a == "--state") {
            o.state = true;
        } else if (a == "--vcd") {
            auto v = value("a VCD file name");
            if (!v) return false;
            o.vcd_file = *v;
        } else if (a == "--vcd-from") {
            auto v = value("a time in milliseconds");
            if (!v) return false;
            auto n = parse_count(*v);
            // The longest run itself is excluded, since a recording has to start before the end.
            // run_main compares the time again with the actual run length.
            if (!n || *n >= max_run_ms) {
                error = "--vcd-from: " + in_quotes(*v) + " is not a time in milliseconds (0.." + std::to_string(max_run_ms - 1) + ")";
                return false;
            }
            o.vcd_from_ms = *n;
        } else if (a == "--junit") {
            auto v = value("an XML file name");
            if (!v) return false;
            o.junit_file = *v;
        } else if (a == "--stop-on-failure") {
            o.stop_on_failure = true;
        } else if (emulated && a == "--coverage") {
            auto v = value("an lcov tracefile name");
            if (!v) return false;
            o.coverage_file = *v;
        } else if (emulated && a == "--timeline") {
            auto v = value("a JSON file name");
            if (!v) return false;
            o.timeline_file = *v;
        } else if (emulated && a == "--timeline-from") {
            auto v = value("a time in milliseconds");
            if (!v) return false;
            auto n = parse_count(*v);
            if (!n || *n >= max_run_ms) {
                error = "--timeline-from: " + in_quotes(*v) + " is not a time in milliseconds (0.." + std::to_string(max_run_ms - 1) + ")";
                return false;
            }
            o.timeline_from_ms = *n;
        } else if (a == "--fault") {
            auto v = value("a fault");
            if (!v) return false;
            // The answer of add_fault is itself the error message, empty when the fault was
            // accepted.
            if (error = sim::add_fault(*v, o.faults); !error.empty()) return false;
        } else if (emulated && a == "--image") {
            auto v = value("an ELF file");
            if (!v) return false;
            o.image = *v;
        } else if (a == "--profile") {
            o.profile = true;
        } else if (a == "--no-fast-forward") {
            o.fast_forward = false;
        } else if (emulated && a == "--engine") {
            auto v = value("an engine (own or unicorn)");
            if (!v) return false;
            if (*v != "own" && *v != "unicorn") {
                error = "--engine: " + in_quotes(*v) + " is not an engine (own or unicorn)";
                return false;
            }
            o.unicorn = *v == "unicorn";
        } else if (emulated && a == "--gdb") {
            auto v = value("a TCP port");
            if (!v) return false;
            auto n = parse_count(*v);
            if (!n || *n > 65535) {
                error = "--gdb: " + in_quotes(*v) + " is not a TCP port (0..65535, 0: any free port)";
                return false;
            }
            o.gdb_port = static_cast<std::uint16_t>(*n);
        } else if (const int live = parse_live_option(argc, argv, i, o, error)) {
            // A nonzero result means the option was one of the live ones, negative if it was
            // wrong; 0 passes the argument on to the branches below.
            if (live < 0) return false;
        } else if (a == "--help" || a == "-h" || a == "--version") {
            // Not a failure: the bare word in error tells run_main to print the text and exit with
            // 0. Parsing ends here, so later arguments are not looked at, but a mistake before
            // this one is reported first.
            error = a == "--version" ? "version" : "help";
            return false;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else {
            // Reached by arguments without leading dashes, which the table check above lets
            // through.
            error = "unknown option " + in_quotes(a);
            return false;
        }
    }
    // Checked after the loop, so the order in which the options were given makes no difference.
    if (o.no_eeprom && o.eeprom_file) {
        error = "--eeprom and --no-eeprom exclude each other";
        return false;
    }
    if (scale_given && !o.screen_file) {
        error = "--scale needs --screen FILE";
        return false;
    }
    if (o.vcd_from_ms && !o.vcd_file) {
        error = "--vcd-from needs --vcd FILE";
        return false;
    }
    if (o.timeline_from_ms && !o.timeline_file) {
        error = "--timeline-from needs --timeline FILE";
        return false;
    }
    return true;
}

// Same as print_usage_error but without the pointer to --help, for errors that the help text would
// not clear up.
void print_error(const char* prog, const std::string& error) {
    std::fprintf(stderr, "%s: %s\n", prog, printable(error).c_str());
}

// After a run that wrote its outputs: 0, or for a run a signal ended, one
// line naming it and 128 + its number.
int stopped(const char* prog, const sim::Board& board) {
    const int sig = stop_requested();
    if (sig == 0) return 0;
    std::fprintf(stderr, "%s: stopped by %s at %.3f s of virtual time\n", prog, stop_signal_name(sig),
                 static_cast<double>(board.now()) / sim::ticks_per_second);
    // The shell's convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
    return 128 + sig;
}

// What the command line got wrong (exit status 2).
void print_usage_error(const char* prog, const std::string& error) {
    std::fprintf(stderr, "%s: %s (see --help)\n", prog, printable(error).c_str());
}

}  // namespace

// Goes from checks to set-up, the run and its outputs. Returns 2 when the run is refused before it
// starts, the engine's own status after a fault, 1 when an output could not be written or a script
// check failed, 128 plus the signal number when stopped, else 0.
int run_main(int argc, char** argv, bool emulated, EngineFactory make_engine) {
    const char* prog = emulated ? "wavegen-emu" : "wavegen-sim";
    // Installed first, so a signal during start-up is noted and ends the run at its first moment.
    install_stop_signals();
    Options o;
    std::string error;
    if (!parse_options(argc, argv, emulated, o, error)) {
        if (error == "help" || error == "version") {
            const Program p = emulated ? Program::emu : Program::sim;
            std::fputs((error == "help" ? help_text(p) : version_text(p)).c_str(), stdout);
            return 0;
        }
        print_usage_error(prog, error);
        return 2;
    }
    RunInput in;
    if (!check_inputs(o, in, error)) {
        print_usage_error(prog, error);
        return 2;
    }
    if (!prepare_scenario(o, in, error)) {
        print_error(prog, error);
        return 2;
    }
    // A reference into `in`, which therefore has to stay in place until the end of the run.
    const KeyScript& script = in.script;

    sim::BoardOptions bo;
    bo.eeprom_present = !o.no_eeprom;
    bo.faults = o.faults;
    bo.eeprom = in.eeprom;
    bo.panel_traffic = false;
    // The host run's memory changes only between its calls to the board.
    bo.stream_ahead = !emulated && o.fast_forward;
    bo.repeat_pixel_steps = o.fast_forward;
    if (emulated) {
        bo.access_cycles = 0;
        bo.relax_cycles = 0;
    }

    // Under a debugger or with the window, a run lasts until it ends the session unless --ms says.
    const std::uint64_t run_ms = o.ms                     ? *o.ms
                                 : o.window || o.gdb_port ? max_run_ms
                                                          : std::max(min_run_ms, script.length_ms + script_tail_ms);
    // Without --vcd-from the start counts as 0, which is below every run length, so the option is
    // known to be set when its value is read for the message. A run of 2000 ms refuses a start of
    // 2000.
    if (o.vcd_file && o.vcd_from_ms.value_or(0) >= run_ms) {
        print_usage_error(prog, "--vcd-from: " + std::to_string(*o.vcd_from_ms) +
                                    " ms is not before the end of the run (" + std::to_string(run_ms) + " ms)");
        return 2;
    }
    // The factory passes ownership. A null engine comes with its reason in error.
    std::unique_ptr<Engine> engine(make_engine(o, error));
    if (!engine) {
        print_usage_error(prog, error);
        return 2;
    }
    sim::Board board(bo);  // before the writer, which lets go of it when destroyed
    ScenarioRun scenario(script, o.keys_file.value_or("-"), board, *engine, o.stop_on_failure);
    // Done on the board before it has run, which works because state_json yields the same keys
    // then as at the end. A wrong path is thus found before time is spent on the run.
    if (error = scenario.check_paths(state_json(board, engine->firmware_state())); !error.empty()) {
        print_error(prog, error);
        return 2;
    }

    // Every check made: from here on files are written and ports opened.
    if (o.ms && *o.ms < script.length_ms)
        std::fprintf(stderr, "%s: --ms %llu ends the run before the key script's end at %llu ms\n", prog,
                     static_cast<unsigned long long>(*o.ms), static_cast<unsigned long long>(script.length_ms));
    // Stays null without --vcd; later uses test for that.
    std::unique_ptr<VcdWriter> vcd;
    if (o.vcd_file) {
        vcd = VcdWriter::open(*o.vcd_file, o.vcd_from_ms.value_or(0) * sim::ticks_per_ms, error);
        if (!vcd) {
            print_usage_error(prog, error);
            return 2;
        }
    }
    if (!engine->open_ports(o, error)) {
        print_error(prog, error);
        return 2;
    }
    if (vcd) vcd->attach(board);
    // A script with wait-until runs as long as it needs, within its longest.
    const bool ends_itself = script.segment_ms.size() > 1 && !o.ms && !o.window && !o.gdb_port;
    // With a tail given, the scenario may end the run itself once the script is through, but not
    // before 3000 ms; with nullopt the length stays run_ms.
    scenario.arm(0, ends_itself ? std::optional<std::uint64_t>(script_tail_ms) : std::nullopt, min_run_ms * sim::ticks_per_ms);
    std::unique_ptr<Live> live;
    // False means an error. On success live may still be null, which is why it is tested before
    // finish(). The window events are moved out here and must not be read from `in` afterwards.
    if (!Live::start(o, prog, board, *engine, std::move(in.window_events), live, error)) {
        print_usage_error(prog, error);
        return 2;
    }
    // Looks for a stop at once and then keeps itself going every 10 ms of virtual time.
    poll_stop(board, *engine);
    Progress progress(o, prog, board, run_ms * sim::ticks_per_ms);
    // A stop asked for during start-up ends the run before it begins.
    const int status = engine->run(board, stop_requested() ? board.now() : run_ms * sim::ticks_per_ms);
    // Clears the progress line before anything else goes to stderr; otherwise the next message
    // would run into it.
    progress.done();
    if (!board.powered()) std::fprintf(stderr, "%s: %s\n", prog, board.power_report().c_str());
    // A run stopped by a signal leaves the rest of its script unchecked, not failed.
    scenario.finish(stop_requested() == 0);
    // Holds the first error of the engine's outputs and the JUnit report. The second is still
    // attempted when the first fails, and its error does not replace the earlier one.
    std::string failed_output;
    if (auto err = engine->write_outputs(o); !err.empty()) failed_output = err;
    if (o.junit_file) {
        // Empty after a good run. After a fault, a loss of power is named by the board's report,
        // and other faults point to stderr.
        const std::string fault = status == 0 ? "" : !board.powered() ? board.power_report() : "the run ended with a fault (see its report on stderr)";
        const std::string xml = scenario.junit(prog, fault);
        if (auto err = write_file_atomically(*o.junit_file, xml.data(), xml.size()); !err.empty() && failed_output.empty())
            failed_output = err;
    }
    if (!failed_output.empty()) {
        print_error(prog, failed_output);
        if (status == 0) return 1;
    }

    // The EEPROM keeps what the firmware wrote, also after a fault.
    if (in.eeprom_write_back && board.eeprom_present()) {
        // The file name is read without a test, so eeprom_write_back may be set only when --eeprom
        // was given.
        const auto bytes = board.eeprom_contents();
        if (auto err = write_file_atomically(*o.eeprom_file, bytes.data(), bytes.size()); !err.empty()) {
            print_error(prog, err);
            return 1;
        }
    }
    // The waveform is kept up to a fault too.
    if (vcd) {
        if (auto err = vcd->finish(board.now()); !err.empty()) {
            print_error(prog, err);
            // A fault's own status wins over the failed waveform, so the caller still learns how
            // the run ended.
            return status != 0 ? status : 1;
        }
    }
    // After a fault the screen, scope, trace, profile and state are left out; the JUnit report,
    // EEPROM and waveform above are not.
    if (status != 0) return status;

    std::string err;
    // The first failure stops the chain: the remaining files are not written, and neither the
    // profile nor the state is printed.
    if (o.screen_file) err = write_screen_png(board, *o.screen_file, o.screen_scale);
    if (err.empty() && o.scope_file) err = write_scope_png(board, *o.scope_file);
    if (err.empty() && o.trace_file) err = write_trace_csv(board, *o.trace_file);
    if (err.empty() && live) err = live->finish();
    if (!err.empty()) {
        print_error(prog, err);
        return 1;
    }
    if (o.profile) engine->report(o);
    // dump() without an indent puts the whole object on one line.
    if (o.state) std::cout << state_json(board, engine->firmware_state()).dump() << std::endl;
    // Comes before the script's verdict, so a run stopped by a signal reports the signal even if
    // some of its checks had failed.
    if (const int s = stopped(prog, board)) return s;
    return scenario.failures().empty() && failed_output.empty() ? 0 : 1;
}

}  // namespace runner

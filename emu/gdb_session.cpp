// wavegen-emu --gdb: the run under the debugger, the chip's reset, and the
// `monitor` commands that reach the board and the runner's outputs. The port
// opens no file but the new picture `monitor screen` is asked for.
#include <fcntl.h>
#include <unistd.h>

#include <cairo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "emu/engine.hpp"
#include "emu/gdb_server.hpp"
#include "sim/runner/input.hpp"
#include "sim/runner/outputs.hpp"
#include "sim/runner/stop.hpp"

namespace emu {

namespace {

// Shown for "help" and for an empty command line alike.
const char monitor_help[] =
    "monitor tap KEY              press and release a key (page, next, down, spare, up) from now on\n"
    "monitor hold KEY MS          hold a key for MS milliseconds from now on\n"
    "monitor keys STEPS           key-script steps from now on, ';' between them\n"
    "                             (wait MS | tap KEY[*N] | hold KEY MS), e.g. monitor keys tap next; hold up 600\n"
    "monitor screen NAME [SCALE]  the panel now as a new PNG file NAME in the run's directory (SCALE 1..8)\n"
    "monitor state [PATH]         the end state of --state, now; PATH picks one field (settings.wave.freq)\n"
    "monitor help                 this list\n";

// Side of the square picture in pixels: screen() gives panel_as_seen a buffer of 240 * 240 = 57600
// pixel words.
constexpr int panel_size = 240;

// Splits at whitespace, and runs of blanks count as one; a blank line gives an empty vector, which
// command() answers with the help text.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Cairo's stream callback: closure points to the descriptor. write() may take only part of the
// data, so the loop moves on by what was taken. An interrupted call is repeated, while a return of
// 0 counts as an error, so the loop cannot spin without progress.
cairo_status_t write_fd(void* closure, const unsigned char* data, unsigned int length) {
    const int fd = *static_cast<int*>(closure);
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
        data += n;
        length -= static_cast<unsigned>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Lives on run_debugger's stack for the one serve() call, and borrows the engine, core and board
// without owning them.
class EngineMonitor final : public GdbMonitor {
public:
    EngineMonitor(EmuEngine& engine, Cpu& cpu, sim::Board* board) : engine_(engine), cpu_(cpu), board_(board) {}

    bool command(const std::string& line, std::string& out) override {
        const std::vector<std::string> w = words(line);
        if (w.empty() || w[0] == "help") {
            out = monitor_help;
            return true;
        }
        // Names are checked before the board, so a mistyped command is reported as unknown even in
        // a run that has no board.
        if (w[0] != "keys" && w[0] != "tap" && w[0] != "hold" && w[0] != "screen" && w[0] != "state") {
            out = "unknown monitor command " + runner::in_quotes(w[0]) + " (monitor help lists them)";
            return false;
        }
        // The one board test for the commands below: screen(), state() and keys() use board_
        // without testing it again.
        if (!board_) {
            out = "no board model in this run";
            return false;
        }
        if (w[0] == "screen") return screen(w, out);
        if (w[0] == "state") return state(w, out);
        // Key steps, through the key-script parser: inline, ';' between steps.
        std::string steps = line.substr(line.find(w[0]) + (w[0] == "keys" ? 4 : 0));
        // "keys" is cut off, but "tap" and "hold" stay, being steps themselves. So `keys tap next;
        // hold up 600` becomes " tap next" and " hold up 600" on two lines, and `tap next` passes
        // through whole.
        for (char& c : steps)
            if (c == ';') c = '\n';
        // Only "keys" can be left with nothing to parse; a bare "tap" or "hold" goes on to the
        // parser.
        if (w[0] == "keys" && w.size() == 1) {
            out = "usage: monitor keys STEPS (e.g. monitor keys tap next; hold up 600)";
            return false;
        }
        return keys(steps, out);
    }

    void reset() override {
        // The core first: its open exceptions are returned to the NVIC it had.
        cpu_.reset_core();
        // A run without a board still gets the core reset and the debug reset around this.
        if (board_) board_->reset_chip();
        cpu_.debug_reset();
    }

    // The callback is optional; with none set the run simply goes on.
    bool idle() override { return !engine_.while_halted || engine_.while_halted(); }
    bool end_requested() override { return runner::stop_requested() != 0; }

private:
    // Parses and checks the whole script before anything is queued, so a refused command presses
    // no key.
    bool keys(const std::string& steps, std::string& out) {
        std::string error;
        auto script = runner::parse_key_script(steps, error);
        if (!script) {
            // "line N" of the steps is their Nth.
            if (error.rfind("line ", 0) == 0) error = "step " + error.substr(5);
            out = "monitor keys: " + runner::printable(error);
            return false;
        }
        // Checks, screenshots and set-up lines need a script's run around them.
        const runner::ScriptSetup& setup = script->setup;
        if (!script->checks.empty() || setup.no_eeprom || setup.eeprom_file || !setup.faults.empty()) {
            out = "monitor keys: takes wait, tap and hold steps only (checks and set-up lines belong in a --keys script)";
            return false;
        }
        sim::Board& board = *board_;
        // Read once, so all events share one starting point: with now at 500 ms, an event 100 ms
        // into the steps fires at 600 ms. The lambda copies the event because script is gone by
        // the time the board calls it.
        const sim::Ticks now = board.now();
        for (const runner::KeyEvent& e : script->events)
            board.schedule_at(now + e.t, [&board, e] { board.set_key(e.key, e.pressed); });
        char line[160];
        std::snprintf(line, sizeof line, "%zu key events queued from %.3f ms on (%llu ms of steps)",
                      script->events.size(), static_cast<double>(now) / sim::ticks_per_ms,
                      static_cast<unsigned long long>(script->length_ms));
        out = line;
        return true;
    }

    bool state(const std::vector<std::string>& w, std::string& out) {
        if (w.size() > 2) {
            out = "usage: monitor state [PATH]";
            return false;
        }
        // Refreshes the engine's copy of SRAM and flash before firmware_state() is called for the
        // JSON.
        engine_.snapshot(cpu_);
        const nlohmann::ordered_json st = runner::state_json(*board_, engine_.firmware_state());
        if (w.size() == 1) {
            out = st.dump(2);
            return true;
        }
        // Walks down from the root; at only points into st, so st has to outlive the final dump.
        const nlohmann::ordered_json* at = &st;
        std::string_view path = w[1];
        // Takes one field per turn: settings.wave.freq gives "settings", then "wave", then "freq",
        // and the empty rest ends the loop. Objects are entered by key, arrays by a decimal index.
        while (!path.empty()) {
            const std::string field(path.substr(0, path.find('.')));
            path = path.find('.') == std::string_view::npos ? std::string_view{} : path.substr(path.find('.') + 1);
            if (at->is_object() && at->contains(field)) {
                at = &(*at)[field];
            } else if (at->is_array() && runner::parse_count(field) && *runner::parse_count(field) < at->size()) {
                // The condition has already checked that the index parses and is below the size;
                // operator[] on a const array does no range check of its own.
                at = &(*at)[*runner::parse_count(field)];
            } else {
                out = "monitor state: no field " + runner::in_quotes(w[1]);
                return false;
            }
        }
        // Objects and arrays are indented by two; a single value is printed in compact form, where
        // a string keeps its JSON quotes.
        out = at->dump(at->is_structured() ? 2 : -1);
        return true;
    }

    // A new file in the run's directory only: never one that exists, never
    // through a link, never elsewhere.
    bool screen(const std::vector<std::string>& w, std::string& out) {
        unsigned scale = 1;
        if (w.size() == 3) {
            // Exactly one digit from 1 to 8 is accepted, so "08" and "+2" are refused, and the
            // subtraction below turns '3' into 3.
            if (w[2].size() != 1 || w[2][0] < '1' || w[2][0] > '8') {
                out = "monitor screen: " + runner::in_quotes(w[2]) + " is not a scale factor from 1 to 8";
                return false;
            }
            scale = static_cast<unsigned>(w[2][0] - '0');
        } else if (w.size() != 2) {
            out = "usage: monitor screen NAME [SCALE]";
            return false;
        }
        const std::string& name = w[1];
        // Without a slash the relative name can only land in the current directory; "." and ".."
        // contain none and need their own test.
        if (name.find('/') != std::string::npos || name == "." || name == "..") {
            out = "monitor screen: " + runner::in_quotes(name) +
                  " is not a plain file name (the picture goes into the run's directory)";
            return false;
        }
        // O_CREAT with O_EXCL makes the open fail if the name exists in any form, a dangling
        // symbolic link included. The unlink after a failed write therefore concerns a file
        // created here, not an older one.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Saved at once, as building the message may change errno.
            const int e = errno;
            out = "monitor screen: cannot create " + runner::in_quotes(name) + ": " +
                  (e == EEXIST ? "it exists (a new name, please)" : std::strerror(e));
            return false;
        }
        std::vector<std::uint32_t> seen(panel_size * panel_size);
        runner::panel_as_seen(board_->panel(), seen.data());
        cairo_surface_t* surface = runner::frame_surface(seen.data(), scale);
        // Cairo may call write_fd many times for one picture; fd stays open and in scope until the
        // write returns.
        const cairo_status_t st = cairo_surface_write_to_png_stream(surface, write_fd, &fd);
        cairo_surface_destroy(surface);
        // close() can report a write error that came late, so its result counts as much as
        // cairo's. The descriptor is closed on failure too, before the partial file is removed.
        const bool closed = ::close(fd) == 0;
        if (st != CAIRO_STATUS_SUCCESS || !closed) {
            ::unlink(name.c_str());
            out = "monitor screen: cannot write " + runner::in_quotes(name);
            return false;
        }
        out = "wrote " + runner::in_quotes(name);
        return true;
    }

    EmuEngine& engine_;
    Cpu& cpu_;
    // Null in a run without a board model.
    sim::Board* board_;
};

// Has to succeed before run_debugger, which uses gdb_ without testing it.
bool EmuEngine::listen_gdb(std::uint16_t port, std::string& error) {
    gdb_ = std::make_unique<GdbServer>();
    if (!gdb_->listen(port, error)) return false;
    // Prints the server's own port rather than the argument, since port 0 lets the system choose
    // one.
    std::fprintf(stderr, "wavegen-emu: waiting for gdb on localhost:%u\n", gdb_->port());
    return true;
}

// Copies both memories out of the core. The buffers are sized and zeroed on each call, so nothing
// from an earlier snapshot remains in them.
void EmuEngine::snapshot(const Cpu& cpu) {
    memory_.sram.assign(sram_size, 0);
    memory_.flash.assign(flash_size, 0);
    cpu.read_memory(sram_base, memory_.sram.data(), sram_size);
    cpu.read_memory(flash_base, memory_.flash.data(), flash_size);
}

// Returns the run's exit code: 3 for a fault with no debugger attached or whenever the core has
// something to report, otherwise 0. The server is destroyed once serve() returns, so another
// debugger run needs listen_gdb again.
int EmuEngine::run_debugger(Cpu& cpu, sim::Ticks end) {
    EngineMonitor monitor(*this, cpu, board_);
    const GdbServer::End how = gdb_->serve(cpu, end, monitor);
    gdb_.reset();
    cpu.disable_debug();
    if (how == GdbServer::End::fault) return 3;
    return cpu.report().empty() ? 0 : 3;
}

}  // namespace emu

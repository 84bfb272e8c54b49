// wavegen-emu --gdb: the run under the debugger, and the `monitor` commands
// that reach the board and the runner's outputs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emu/engine.hpp"
#include "emu/gdb_server.hpp"
#include "sim/runner/outputs.hpp"

namespace emu {

namespace {

// Sent for `help` and for an empty command line. A new command needs a line here and a branch in
// EngineMonitor::command, which tests the names by itself.
const char monitor_help[] =
    "monitor keys FILE           queue a key script from now on (wait MS | tap KEY[*N] | hold KEY MS)\n"
    "monitor screen FILE [SCALE] the panel now, PNG (SCALE 1..8)\n"
    "monitor state               the end state JSON of --state, now\n"
    "monitor help                this list\n";

// Splits on whitespace alone, with no quoting: a file name with a space in it arrives as two
// words.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

}  // namespace

// Answers the `monitor` lines of one debugger session, on run_debugger's stack while serve() runs.
// It owns nothing it refers to, and board may be null.
class EngineMonitor final : public GdbMonitor {
public:
    EngineMonitor(EmuEngine& engine, Cpu& cpu, sim::Board* board) : engine_(engine), cpu_(cpu), board_(board) {}

    bool command(const std::string& line, std::string& out) override {
        const std::vector<std::string> w = words(line);
        if (w.empty() || w[0] == "help") {
            out = monitor_help;
            return true;
        }
        // Names are tested before the board, so a mistyped command is called unknown even in a run
        // without a board model.
        if (w[0] != "keys" && w[0] != "screen" && w[0] != "state") {
            out = "unknown monitor command '" + w[0] + "' (monitor help lists them)";
            return false;
        }
        if (!board_) {
            out = "no board model in this run";
            return false;
        }
        if (w[0] == "keys") return keys(w, out);
        if (w[0] == "screen") return screen(w, out);
        if (w.size() != 1) {
            out = "usage: monitor state";
            return false;
        }
        // Copies the target's memory into the engine first, so that the copies date from this stop
        // and not from an earlier snapshot.
        engine_.snapshot(cpu_);
        out = runner::state_json(*board_, engine_.firmware_state()).dump();
        return true;
    }

private:
    // Reads and parses the whole script before queuing anything, so a file that fails to parse
    // leaves the board as it was.
    bool keys(const std::vector<std::string>& w, std::string& out) {
        if (w.size() != 2) {
            out = "usage: monitor keys FILE";
            return false;
        }
        std::ifstream in(w[1], std::ios::binary);
        if (!in) {
            out = "cannot read " + w[1] + ": " + std::strerror(errno);
            return false;
        }
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        auto script = runner::parse_key_script(text.str(), error);
        if (!script) {
            out = w[1] + ": " + error;
            return false;
        }
        sim::Board& board = *board_;
        const sim::Ticks now = board.now();
        // Script times count from the moment of the command: an event with e.t = 500, given at
        // tick 2000, is scheduled for 2500. The callback runs later, so it holds its own copy of e
        // and refers to the board itself, not to the script or this monitor.
        for (const runner::KeyEvent& e : script->events)
            board.schedule_at(now + e.t, [&board, e] { board.set_key(e.key, e.pressed); });
        char line[160];
        std::snprintf(line, sizeof line, "%zu key events queued from %.3f ms on (%llu ms of script)",
                      script->events.size(), static_cast<double>(now) / sim::ticks_per_ms,
                      static_cast<unsigned long long>(script->length_ms));
        out = line;
        return true;
    }

    bool screen(const std::vector<std::string>& w, std::string& out) {
        unsigned scale = 1;
        if (w.size() == 3) {
            if (w[2].size() != 1 || w[2][0] < '1' || w[2][0] > '8') {
                out = "monitor screen: '" + w[2] + "' is not a scale factor from 1 to 8";
                return false;
            }
            scale = static_cast<unsigned>(w[2][0] - '0');
        } else if (w.size() != 2) {
            out = "usage: monitor screen FILE [SCALE]";
            return false;
        }
        const std::string err = runner::write_screen_png(*board_, w[1], scale);
        out = err.empty() ? "wrote " + w[1] : err;
        return err.empty();
    }

    EmuEngine& engine_;
    Cpu& cpu_;
    sim::Board* board_;
};

bool EmuEngine::listen_gdb(std::uint16_t port, std::string& error) {
    gdb_ = std::make_unique<GdbServer>();
    if (!gdb_->listen(port, error)) return false;
    // Prints the server's port and not the argument, since port 0 lets the system pick one.
    std::fprintf(stderr, "wavegen-emu: waiting for gdb on localhost:%u\n", gdb_->port());
    return true;
}

// Sizing the vectors comes first, as read_memory writes through their raw pointers and needs the
// room.
void EmuEngine::snapshot(const Cpu& cpu) {
    memory_.sram.assign(sram_size, 0);
    memory_.flash.assign(flash_size, 0);
    cpu.read_memory(sram_base, memory_.sram.data(), sram_size);
    cpu.read_memory(flash_base, memory_.flash.data(), flash_size);
}

// After a kill or the end of the run, returns 0 with an empty report and 3 otherwise; after a
// detach, whatever cpu.run returns. The server is destroyed before that run starts.
int EmuEngine::run_debugger(Cpu& cpu, sim::Ticks end) {
    EngineMonitor monitor(*this, cpu, board_);
    const GdbServer::End how = gdb_->serve(cpu, end, monitor);
    gdb_.reset();
    if (how == GdbServer::End::detached) {
        // The target runs on, as without a debugger.
        cpu.disable_debug();
        return cpu.run(end);
    }
    return cpu.report().empty() ? 0 : 3;
}

}  // namespace emu

// A GDB remote-protocol server for the emulated core (wavegen-emu --gdb PORT):
// one debugger at a time on localhost, registers and memory, the memory map
// and flash programming, breakpoints, watchpoints, steps, Ctrl-C, reset and
// `monitor` commands for what only this board has. The listener stays open
// for the whole run: a debugger may detach or go away and another connect.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "emu/cpu.hpp"
#include "emu/gdb_packet.hpp"

namespace emu {

// What the server asks of the run around it: the `monitor` commands that reach
// beyond the core (the board, the outputs), and the run's other duties while
// the core is halted.
class GdbMonitor {
public:
    virtual ~GdbMonitor() = default;
    // Runs one command line; false (with the message in output) on failure.
    virtual bool command(const std::string& line, std::string& output) = 0;
    // The chip's reset (core, peripherals, the board's reset-driven parts).
    virtual void reset() = 0;
    // Called about every 16 ms while the core stands still (the window keeps
    // drawing and taking input); false: the run is to end now.
    virtual bool idle() { return true; }
    // True once the process was asked to end (a signal): the run ends cleanly.
    virtual bool end_requested() { return false; }
};

class GdbServer {
public:
    GdbServer() = default;
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Listens on 127.0.0.1 (port 0: a free port the system picks).
    bool listen(std::uint16_t port, std::string& error);
    std::uint16_t port() const { return port_; }

    // The chip's limits on breakpoints and watchpoints (off: as many as asked).
    void set_chip_limits(bool on) { chip_limits_ = on; }

    enum class End { killed, finished, requested, fault };
    // Waits for the first debugger with the core halted at the reset vector,
    // then serves debuggers until one kills the target (`target remote`), the
    // run reaches end, or the run is asked to end. fault: with no debugger
    // attached the run reached a fault handler or locked up (see Cpu::report).
    End serve(Cpu& cpu, sim::Ticks end, GdbMonitor& monitor);

private:
    struct Action {
        enum class Kind { reply, resume, kill, detach, restart } kind = Kind::reply;
        std::string reply;
        bool step = false, deliver = false;
    };
    Action handle(const std::string& payload);
    std::string read_registers() const;
    bool write_register(unsigned n, std::string_view hex);
    std::string query(const std::string& p);
    std::string memory_read(const std::string& args);
    std::string memory_write(const std::string& args, bool binary);
    std::string flash_packet(const std::string& p);
    std::string crc(const std::string& args);
    std::string point(const std::string& p, bool insert);
    std::string monitor(const std::string& hex_command);
    std::string stop_reply(const Cpu::DebugStop& s) const;

    // The connection.
    bool accept_client();
    void refuse_client();
    void drop_client();
    bool receive(int timeout_ms);  // false at the end of the connection
    bool poll_while_running();     // the core's poll: true to stop it
    void send_raw(const std::string& bytes);
    void send(const std::string& payload);
    // Runs the core until it stops; returns the stop.
    Cpu::DebugStop run_core(bool step, bool deliver);

    int listen_fd_ = -1, fd_ = -1;
    std::uint16_t port_ = 0;
    Cpu* cpu_ = nullptr;
    GdbMonitor* monitor_ = nullptr;
    sim::Ticks end_ = 0;
    gdb::PacketReader reader_;
    std::deque<gdb::PacketReader::Event> events_;
    bool no_ack_ = false, closed_ = false, extended_ = false;
    bool chip_limits_ = true;
    // Running without a debugger waiting for the stop: after a detach, a
    // dropped connection or `monitor reset run`.
    bool free_running_ = false;
    bool waiting_ = false;      // a debugger waits for the stop (continue, step)
    bool end_asked_ = false;    // the run is to end (a signal, the window closed)
    bool reached_end_ = false;  // the run reached its end
    bool faulted_ = false;      // ... at a fault with nobody attached
    bool ctrl_c_ = false;       // the core halted latest for the debugger's Ctrl-C
    std::string last_sent_, last_stop_ = "S05";
    // What the link reads while the core runs: bytes are looked through for
    // Ctrl-C only, in this buffer (no allocation per byte, nothing queued).
    char scan_[16384];
};

}  // namespace emu

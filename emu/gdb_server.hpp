// A GDB remote-protocol server for the emulated core (wavegen-emu --gdb PORT):
// one debugger on localhost, registers and memory, breakpoints, watchpoints,
// steps, Ctrl-C, and `monitor` commands for what only this board has.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "emu/cpu.hpp"
#include "emu/gdb_packet.hpp"

namespace emu {

// The `monitor` commands that reach beyond the core (the board, the outputs).
class GdbMonitor {
public:
    virtual ~GdbMonitor() = default;
    // Runs one command line; false (with the message in output) on failure.
    virtual bool command(const std::string& line, std::string& output) = 0;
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

    enum class End { killed, detached, finished };
    // Waits for the debugger with the core halted, then serves it until it
    // kills the target or detaches, or the run reaches end (reported as exit).
    End serve(Cpu& cpu, sim::Ticks end, GdbMonitor& monitor);

private:
    struct Action {
        enum class Kind { reply, resume, kill, detach } kind = Kind::reply;
        std::string reply;
        bool step = false, deliver = false;
    };
    Action handle(const std::string& payload);
    std::string read_registers() const;
    std::string query(const std::string& p);
    std::string memory_read(const std::string& args);
    std::string memory_write(const std::string& args, bool binary);
    std::string point(const std::string& p, bool insert);
    std::string monitor(const std::string& hex_command);
    std::string stop_reply(const Cpu::DebugStop& s) const;
    bool receive(bool wait);  // false at the end of the connection
    bool interrupt_requested();
    void send_raw(const std::string& bytes);
    void send(const std::string& payload);

    int listen_fd_ = -1, fd_ = -1;
    std::uint16_t port_ = 0;
    Cpu* cpu_ = nullptr;
    GdbMonitor* monitor_ = nullptr;
    gdb::PacketReader reader_;
    std::deque<gdb::PacketReader::Event> events_;
    bool no_ack_ = false, closed_ = false;
    std::string last_sent_, last_stop_ = "S05";
};

}  // namespace emu

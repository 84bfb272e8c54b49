/*
 * Serves one GDB debugger at a time over a loopback TCP port and runs the emulated core on its
 * behalf. The loop in serve() turns socket bytes into queued events, lets handle() map a packet to
 * an Action, then carries that action out. While the core runs, control sits inside debug_run(),
 * which calls back into poll_while_running() so that a Ctrl-C, a new connection or an end request
 * can stop it. The two sides share free_running_, waiting_, closed_, events_ and last_stop_.
 * listen() has to succeed before serve() is called.
 */
#include "emu/gdb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace emu {

namespace {

// The registers as gdb numbers them: r0..r12, sp, lr, pc, xpsr, then the
// system registers (M-profile msp and psp; primask and control as OpenOCD
// names them).
constexpr unsigned core_regs = 17;
// Numbers 17 to 20 follow the core registers and index system_regs as n - core_regs.
constexpr unsigned reg_count = 21;
// The order has to match regnum 17 to 20 in target_xml; swapping two entries would show one
// register under another's name.
constexpr Reg system_regs[] = {Reg::msp, Reg::psp, Reg::primask, Reg::control};
// primask and control travel as one byte (two hex digits), the rest as four. This has to agree
// with the bitsize values in target_xml, or gdb would cut the g reply at the wrong places.
unsigned reg_bytes(unsigned n) { return n >= 19 ? 1 : 4; }

// Also the size of the stack buffers in memory_read() and crc(). As hex, 0x1000 bytes become
// 0x2000 digits, which fits the advertised packet size of 0x4000.
constexpr std::uint32_t max_read = 0x1000;   // bytes of one m reply (gdb takes a shorter one)
// Has to equal the blocksize in memory_map_xml: gdb rounds its erase requests to that size, and
// flash_packet() rejects a range that is not whole pages.
constexpr std::uint32_t flash_page = 0x800;  // the chip's erase page
constexpr unsigned chip_breakpoints = 4, chip_watchpoints = 2;
// How long a halted server waits on its sockets before monitor_->idle() gets its next turn, so
// roughly 60 turns a second.
constexpr int idle_ms = 16;
// While the core runs, bytes looked through for Ctrl-C in one poll at most:
// a client that floods the link cannot hold the core.
constexpr std::size_t scan_limit = 64u << 20;

// Numbering starts at regnum 0 and counts on by itself to xpsr at 16, so inserting a register in
// the middle would shift those after it away from core_reg()'s indices.
const char target_xml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
    "<reg name=\"r1\" bitsize=\"32\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\"/>\n"
    "<reg name=\"r3\" bitsize=\"32\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\"/>\n"
    "<reg name=\"r5\" bitsize=\"32\"/>\n"
    "<reg name=\"r6\" bitsize=\"32\"/>\n"
    "<reg name=\"r7\" bitsize=\"32\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\"/>\n"
    "<reg name=\"r9\" bitsize=\"32\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\"/>\n"
    "<reg name=\"r11\" bitsize=\"32\"/>\n"
    "<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"primask\" bitsize=\"1\" regnum=\"19\" type=\"int8\" group=\"system\"/>\n"
    "<reg name=\"control\" bitsize=\"2\" regnum=\"20\" type=\"int8\" group=\"system\"/>\n"
    "</feature>\n"
    "</target>\n";

// Flash as flash in erase pages, SRAM, the identity words, the peripheral
// buses and the core's private block.
const char memory_map_xml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
    "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
    "<memory-map>\n"
    "<memory type=\"rom\" start=\"0x0\" length=\"0x20000\"/>\n"
    "<memory type=\"flash\" start=\"0x8000000\" length=\"0x20000\">\n"
    "<property name=\"blocksize\">0x800</property>\n"
    "</memory>\n"
    "<memory type=\"rom\" start=\"0x1ffff7ac\" length=\"0x24\"/>\n"
    "<memory type=\"ram\" start=\"0x20000000\" length=\"0x4000\"/>\n"
    "<memory type=\"ram\" start=\"0x40000000\" length=\"0x8000\"/>\n"
    "<memory type=\"ram\" start=\"0x40010000\" length=\"0x8000\"/>\n"
    "<memory type=\"ram\" start=\"0x40020000\" length=\"0x4400\"/>\n"
    "<memory type=\"ram\" start=\"0x48000000\" length=\"0x1800\"/>\n"
    "<memory type=\"ram\" start=\"0xe0000000\" length=\"0x100000\"/>\n"
    "</memory-map>\n";

// substr clamps at the end of s, so a string shorter than the prefix compares unequal instead of
// being read past its end.
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "ADDR,LEN" (the rest after a ':' in rest, when asked for).
bool parse_addr_len(std::string_view s, std::uint32_t& addr, std::uint32_t& len, std::string_view* rest = nullptr) {
    // The first comma and the first colon after it end the two numbers, so binary data behind them
    // may hold either character. "20000000,2:beef" gives addr 0x20000000, len 2 and rest "beef".
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view len_part = s.substr(comma + 1);
    if (rest) {
        // A caller that asks for rest requires the colon; without one the request is malformed.
        const auto colon = len_part.find(':');
        if (colon == std::string_view::npos) return false;
        *rest = len_part.substr(colon + 1);
        len_part = len_part.substr(0, colon);
    }
    // Both numbers are parsed before either output is written, so a failure here leaves addr and
    // len as the caller set them.
    auto a = gdb::parse_hex32(s.substr(0, comma));
    auto n = gdb::parse_hex32(len_part);
    if (!a || !n) return false;
    addr = *a;
    len = *n;
    return true;
}

char hex_digit(int v) { return "0123456789abcdef"[v & 15]; }

// Two digits, high one first: signal 5 gives "05".
std::string signal_hex(int sig) { return {hex_digit(sig >> 4), hex_digit(sig)}; }

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// A qXfer read of a fixed document: "m" + part while more follows, else "l" + the rest.
std::string xfer(std::string_view doc, std::string_view off_len) {
    std::uint32_t off = 0, len = 0;
    if (!parse_addr_len(off_len, off, len)) return "E01";
    // An offset at the end is a normal last read and gets an empty final part. The test also keeps
    // substr below from throwing on an offset past the end.
    if (off >= doc.size()) return "l";
    const std::string_view chunk = doc.substr(off, len);
    // For a document of 0x500 bytes, "0,400" returns "m" and 0x400 bytes; "400,400" then returns
    // "l" and the remaining 0x100.
    return (off + chunk.size() >= doc.size() ? "l" : "m") + std::string(chunk);
}

// gdb's CRC-32 for qCRC (polynomial 0x04C11DB7, not reflected, from all ones).
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    // The running value goes in and comes out with no final inversion, so crc() can pass a long
    // range through in pieces and get the same result as in one go.
    for (std::size_t i = 0; i < n; ++i) {
        // Most significant bit first: the byte enters at the top, and the polynomial is applied
        // whenever a set bit is shifted out there.
        crc ^= static_cast<std::uint32_t>(p[i]) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

const char server_help[] =
    "monitor reset [halt|run|init] the chip's reset: core, peripherals and the board's reset-driven parts\n"
    "                             (halt, init: stop at the reset vector; run: run on; the EEPROM keeps its\n"
    "                             contents, virtual time and a key script's clock run on, the panel keeps\n"
    "                             its picture until the firmware resets it)\n"
    "monitor halt                 stop a core that runs on (after reset run)\n"
    "monitor limits on|off        the chip's 4 breakpoints and 2 watchpoints, or as many as asked\n";

}  // namespace

GdbServer::~GdbServer() {
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool GdbServer::listen(std::uint16_t port, std::string& error) {
    // Non-blocking, because serve() also calls accept_client() after a run that stopped for some
    // other reason; with nobody connecting, accept4 then fails at once instead of holding the
    // server.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        error = std::string("--gdb: cannot open a socket: ") + std::strerror(errno);
        return false;
    }
    // Lets a restarted emulator bind the same port while connections of the previous run are still
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Loopback alone: the port cannot be reached from another machine.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0) {
        error = "--gdb: cannot listen on localhost:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    // With port 0 the system picks a free port, so the real number is read back from the socket
    // into port_.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

// ---------------------------------------------------------------- the connection

bool GdbServer::accept_client() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // Replies are short and the debugger waits for each; without this, Nagle's algorithm could
    // hold a small packet back until an earlier one is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    // Session state starts afresh. A new reader matters too: half a packet left by the previous
    // debugger would otherwise swallow the first bytes of this one.
    closed_ = no_ack_ = extended_ = false;
    reader_ = gdb::PacketReader{};
    events_.clear();
    last_stop_ = "S05";
    // A debugger that connects finds the core halted, as a probe halts it.
    free_running_ = false;
    return true;
}

// The connection is accepted only to be closed. Left in the queue, it would keep the listening
// socket readable and make every later poll return at once.
void GdbServer::refuse_client() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    std::fprintf(stderr, "wavegen-emu: gdb: refused a second debugger on localhost:%u (one is attached)\n", port_);
}

// May be called from inside a run, by poll_while_running(). Clearing waiting_ and fd_ is how
// serve() learns afterwards that nobody waits for the stop reply any more.
void GdbServer::drop_client() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    events_.clear();
    waiting_ = false;
    // The target runs on, as a board does when its probe lets go.
    free_running_ = true;
}

// Repeats until all bytes are out, since send may take just a part. A failure merely sets closed_;
// the descriptor is closed later by drop_client() from serve(), so callers up the stack never see
// fd_ vanish under them.
void GdbServer::send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && fd_ >= 0 && !closed_) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
        // SIGPIPE would end the whole emulator.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) {
            closed_ = true;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The framed form is kept so that a '-' from the debugger can be answered with the same bytes. The
// bare "+" and "-" go through send_raw() and so do not replace it.
void GdbServer::send(const std::string& payload) {
    last_sent_ = gdb::frame(payload);
    send_raw(last_sent_);
}

// False means the connection is over and the caller should drop it; a timeout or an interrupted
// call returns true with nothing queued.
bool GdbServer::receive(int timeout_ms) {
    if (closed_) return false;
    // The listening socket is watched as well, so a second debugger is turned away even while the
    // first one is silent.
    pollfd p[2] = {{fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int r = ::poll(p, 2, timeout_ms);
    if (r < 0) return errno == EINTR;
    if (p[1].revents & POLLIN) refuse_client();
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // Zero bytes is the peer's orderly close, a negative count a broken connection; both end the
    // session.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    std::vector<gdb::PacketReader::Event> ev;
    reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)), ev);
    // Acknowledgements are dropped here because no sender waits for one; only a '-' calls for
    // action, a resend.
    for (auto& e : ev)
        if (e.kind != gdb::PacketReader::Kind::ack) events_.push_back(std::move(e));
    return true;
}

// Called by the core every few milliseconds of wall time while it runs.
bool GdbServer::poll_while_running() {
    // Returning true makes debug_run() come back. The flag set here is what serve() acts on then,
    // at the top of its loop.
    if (monitor_->end_requested()) {
        end_asked_ = true;
        return true;
    }
    // The listening socket comes first so that without a debugger the count of 1 leaves the fd_
    // entry out.
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(p, fd_ >= 0 ? 2 : 1, 0) <= 0) return false;
    if (p[0].revents & POLLIN) {
        if (fd_ < 0) return true;  // a debugger connects: the core halts for it
        refuse_client();
    }
    if (fd_ < 0 || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) return false;
    // Nothing is read here: the bytes stay in the socket, and serve() fetches them with receive(0)
    // once the core has come back.
    if (!waiting_) return true;  // the attached debugger asks something of a core running on
    // Only Ctrl-C counts while the debugger waits for the stop: the bytes are
    // looked through in place, up to what has arrived.
    for (std::size_t seen = 0; seen < scan_limit;) {
        const ssize_t n = ::recv(fd_, scan_, sizeof scan_, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return false;
        if (n <= 0) {
            // Still inside debug_run(): returning false keeps the core going, and run_core()
            // treats its next stop as one with no debugger attached.
            drop_client();
            return false;  // the core runs on without it
        }
        seen += static_cast<std::size_t>(n);
        if (const void* c = std::memchr(scan_, 0x03, static_cast<std::size_t>(n))) {
            // What came after it is the debugger's next request (there is none before the stop).
            const char* after = static_cast<const char*>(c) + 1;
            // When 0x03 was the last byte, the view is empty and nothing is queued. A packet cut
            // off at the end of the buffer stays in the fresh reader_ and is completed by a later
            // receive().
            std::vector<gdb::PacketReader::Event> ev;
            reader_ = gdb::PacketReader{};
            reader_.feed(std::string_view(after, static_cast<std::size_t>(scan_ + n - after)), ev);
            for (auto& e : ev)
                if (e.kind == gdb::PacketReader::Kind::packet) events_.push_back(std::move(e));
            // Tells run_core() that this interrupt is a stop to report, unlike one raised for a
            // new connection or an end request.
            ctrl_c_ = true;
            return true;
        }
    }
    return false;
}

// Runs until there is a stop the caller has to handle. With no debugger attached, a fault is not
// such a stop: the loop passes it on and continues.
Cpu::DebugStop GdbServer::run_core(bool step, bool deliver) {
    ctrl_c_ = false;
    for (;;) {
        Cpu::DebugStop s = cpu_->debug_run(end_, step, deliver);
        // The request to deliver holds for one run. Left set, it would be repeated for the next
        // round of the loop.
        deliver = false;
        if (s.why == Cpu::DebugStop::Why::end) {
            reached_end_ = true;
            return s;
        }
        if (s.why == Cpu::DebugStop::Why::interrupt && !ctrl_c_) return s;  // for the server, not a stop
        if (!s.what.empty()) std::fprintf(stderr, "wavegen-emu: %s\n", s.what.c_str());
        if (fd_ < 0) {
            // Nobody debugs: the run goes on as without a debugger.
            if (s.why == Cpu::DebugStop::Why::fault) {
                // The next debug_run() delivers the fault to the firmware, as a C packet with a
                // nonzero signal does.
                deliver = true;
                continue;
            }
            if (s.why == Cpu::DebugStop::Why::handler || s.why == Cpu::DebugStop::Why::lockup) {
                // A run that nobody debugs cannot go on from here, so it counts as finished;
                // faulted_ makes serve() return End::fault instead of End::finished.
                faulted_ = true;
                reached_end_ = true;
                return s;
            }
        }
        return s;
    }
}

// ---------------------------------------------------------------- the session

GdbServer::End GdbServer::serve(Cpu& cpu, sim::Ticks end, GdbMonitor& monitor) {
    cpu_ = &cpu;
    monitor_ = &monitor;
    end_ = end;
    // The callback holds this, so the server has to outlive any later run of the core that may
    // call it.
    cpu.enable_debug([this] { return poll_while_running(); });
    for (;;) {
        // The end conditions are tested first in every round, so the branches below just set a
        // flag and continue.
        if (!end_asked_ && monitor_->end_requested()) end_asked_ = true;
        if (end_asked_) {
            if (fd_ >= 0 && waiting_) send("W00");
            return End::requested;
        }
        if (reached_end_) {
            if (fd_ >= 0 && waiting_) send("W00");
            return faulted_ ? End::fault : End::finished;
        }
        if (fd_ < 0) {
            if (free_running_) {
                // Comes back when poll_while_running() sees a connection, when the end is reached,
                // or on a stop such as a breakpoint a departed debugger left set.
                const Cpu::DebugStop s = run_core(false, false);
                if (s.why != Cpu::DebugStop::Why::interrupt && s.why != Cpu::DebugStop::Why::end) {
                    free_running_ = false;  // a stop of its own (a breakpoint left behind): halted
                    last_stop_ = stop_reply(s);
                }
                if (fd_ < 0 && !end_asked_ && !reached_end_) accept_client();
                continue;
            }
            pollfd p{listen_fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, idle_ms);
            // A false return ends the session, which is how the emulator can be closed while the
            // core is halted and debug_run() does no polling.
            if (!monitor_->idle()) {
                end_asked_ = true;
                continue;
            }
            if (r > 0) accept_client();
            continue;
        }
        // The one place that acts on a failed send. drop_client() also sets the core running
        // again, so the next round takes the branch for no debugger.
        if (closed_) {
            drop_client();
            continue;
        }
        if (events_.empty()) {
            if (free_running_) {
                // The core runs on until the debugger sends something.
                waiting_ = false;
                const Cpu::DebugStop s = run_core(false, false);
                // No packet goes out for this stop, since the debugger has no resume pending; it
                // is kept in last_stop_ for a later '?' request.
                if (s.why != Cpu::DebugStop::Why::interrupt && s.why != Cpu::DebugStop::Why::end) {
                    free_running_ = false;
                    last_stop_ = stop_reply(s);
                }
                // Reads the bytes that made poll_while_running() stop the core. If they hold no
                // complete packet, events_ stays empty and the core runs on in the next round.
                if (fd_ >= 0 && !receive(0)) drop_client();
                continue;
            }
            if (!receive(idle_ms)) {
                drop_client();
                continue;
            }
            if (!monitor_->idle()) end_asked_ = true;
            continue;
        }
        gdb::PacketReader::Event e = std::move(events_.front());
        events_.pop_front();
        using K = gdb::PacketReader::Kind;
        if (e.kind == K::ack) continue;
        if (e.kind == K::interrupt) {
            // Ctrl-C while the core runs on (after a reset run): it halts.
            if (free_running_) {
                free_running_ = false;
                // Signal 2 is SIGINT, what gdb expects after its Ctrl-C. On a core that is already
                // halted the interrupt is ignored.
                last_stop_ = "T02";
                send(last_stop_);
            }
            continue;
        }
        if (e.kind == K::nack) {
            send_raw(last_sent_);
            continue;
        }
        if (e.kind == K::bad) {
            // Asks again; without acknowledgements, answers the lost request with an error.
            if (no_ack_) send("E01");
            else send_raw("-");
            continue;
        }
        // Acknowledged before the request is handled: a resume may run for a long time, and gdb
        // would send the packet again if it saw no '+'.
        if (!no_ack_) send_raw("+");
        Action a = handle(e.payload);
        switch (a.kind) {
        case Action::Kind::reply:
            send(a.reply);
            // Switched after the reply is out, so this request itself is still acknowledged and
            // only the packets after it go without.
            if (e.payload == "QStartNoAckMode") no_ack_ = true;
            break;
        case Action::Kind::kill:
            // vKill expects an OK, while k has no reply and leaves the string empty.
            if (!a.reply.empty()) send(a.reply);
            if (!extended_) return End::killed;
            // Extended mode: the server stays; the chip is held at reset until `run`.
            monitor_->reset();
            free_running_ = false;
            last_stop_ = "S05";
            break;
        case Action::Kind::restart:
            monitor_->reset();
            free_running_ = false;
            last_stop_ = "S05";
            if (!a.reply.empty()) send(a.reply);
            break;
        case Action::Kind::detach:
            // The reply has to leave before drop_client() closes the socket.
            send("OK");
            drop_client();
            break;
        case Action::Kind::resume: {
            free_running_ = false;
            // Set before the run: it makes poll_while_running() look for Ctrl-C alone instead of
            // stopping at any byte.
            waiting_ = true;
            const Cpu::DebugStop s = run_core(a.step, a.deliver);
            // False when the debugger left during the run. If a new one is connecting, it caused
            // this stop; the next round runs the core again, stops at once for the same pending
            // connection and accepts it.
            const bool still = fd_ >= 0 && waiting_;
            waiting_ = false;
            // The debugger is still owed an answer to its resume, so the exit is reported here;
            // the top of the loop then returns from serve().
            if (s.why == Cpu::DebugStop::Why::end || end_asked_) {
                if (still) send("W00");
                waiting_ = false;
                break;
            }
            if (!still) break;  // the debugger went away meanwhile: the core ran on
            // Console text has to come before the stop reply, because gdb takes O packets only
            // while it waits for one.
            if (!s.what.empty()) send("O" + gdb::to_hex(s.what + "\n"));
            last_stop_ = stop_reply(s);
            send(last_stop_);
            break;
        }
        }
    }
}

std::string GdbServer::stop_reply(const Cpu::DebugStop& s) const {
    using W = Cpu::DebugStop::Why;
    if (s.why == W::end) return "W00";
    // A software breakpoint with signal 5 gives "T05swbreak:;", and a write watchpoint hit at
    // 0x20000010 gives "T05watch:20000010;".
    std::string r = "T" + signal_hex(s.signal);
    if (s.why == W::breakpoint) r += s.hardware ? "hwbreak:;" : "swbreak:;";
    if (s.why == W::watchpoint) {
        const char* kind = s.watch == 'r' ? "rwatch" : s.watch == 'a' ? "awatch" : "watch";
        char addr[16];
        std::snprintf(addr, sizeof addr, "%x", s.data_addr);
        r += std::string(kind) + ":" + addr + ";";
    }
    return r;
}

// ---------------------------------------------------------------- requests

std::string GdbServer::read_registers() const {
    // Register order without separators: 19 registers of 8 digits and 2 of 2 digits, 156 digits in
    // all.
    std::string r;
    for (unsigned i = 0; i < core_regs; ++i) r += gdb::reg_hex(cpu_->core_reg(i));
    for (unsigned i = core_regs; i < reg_count; ++i) {
        const std::uint32_t v = cpu_->special_reg(system_regs[i - core_regs]);
        // reg_hex() puts the least significant byte first, so the first two digits are the low
        // byte: a control value of 2 is "02000000", cut to "02".
        r += reg_bytes(i) == 4 ? gdb::reg_hex(v) : gdb::reg_hex(v).substr(0, 2);
    }
    return r;
}

// False means nothing was written: the number, the exact digit count and the digits are checked
// before the core is touched.
bool GdbServer::write_register(unsigned n, std::string_view hex) {
    if (n >= reg_count || hex.size() != 2 * reg_bytes(n)) return false;
    std::optional<std::uint32_t> v;
    if (reg_bytes(n) == 4) {
        v = gdb::parse_reg_hex(hex);
    } else if (auto b = gdb::from_hex(hex)) {
        // The length check above allows two digits here, so the decoded string has one byte. The
        // cast keeps values from 0x80 up from being sign-extended.
        v = static_cast<unsigned char>((*b)[0]);
    }
    if (!v) return false;
    if (n < core_regs) cpu_->set_core_reg(n, *v);
    else cpu_->set_special_reg(system_regs[n - core_regs], *v);
    return true;
}

GdbServer::Action GdbServer::handle(const std::string& p) {
    Action a;
    // Sets the text alone and leaves a.kind at its initial value, which serve() has to see as a
    // plain reply.
    auto reply = [&](std::string s) {
        a.reply = std::move(s);
        return a;
    };
    auto resume = [&](bool step, bool deliver) {
        a.kind = Action::Kind::resume;
        a.step = step;
        a.deliver = deliver;
        return a;
    };
    // An empty reply is the protocol's way to say that a request is not supported; gdb then falls
    // back or does without.
    if (p.empty()) return reply("");
    const std::string_view v(p);
    switch (p[0]) {
    case '?':
        return reply(last_stop_);
    case '!':
        extended_ = true;
        return reply("OK");
    case 'g':
        return reply(p.size() == 1 ? read_registers() : "E01");
    case 'G': {
        std::string_view hex = v.substr(1);
        std::size_t need = 0;
        for (unsigned i = 0; i < reg_count; ++i) need += 2 * reg_bytes(i);
        // gdb may send the core registers alone.
        if (hex.size() != need && hex.size() != 8 * core_regs) return reply("E01");
        // The digits are checked in full before the first write, so a bad packet does not leave
        // half the registers changed. With 156 digits the last piece is 4 long, hence the min.
        for (std::size_t i = 0; i < hex.size(); i += 8)
            if (!gdb::from_hex(hex.substr(i, std::min<std::size_t>(8, hex.size() - i)))) return reply("E01");
        // A packet with the core registers alone runs out after 136 digits, and the system
        // registers keep their values.
        for (unsigned i = 0; i < reg_count && !hex.empty(); ++i) {
            write_register(i, hex.substr(0, 2 * reg_bytes(i)));
            hex = hex.substr(2 * reg_bytes(i));
        }
        return reply("OK");
    }
    case 'p': {
        // Register numbers are hex: "p10" is 16, xpsr, and "p11" is 17, msp.
        auto n = gdb::parse_hex32(v.substr(1));
        if (!n || *n >= reg_count) return reply("E01");
        if (*n < core_regs) return reply(gdb::reg_hex(cpu_->core_reg(*n)));
        const std::string h = gdb::reg_hex(cpu_->special_reg(system_regs[*n - core_regs]));
        return reply(reg_bytes(*n) == 4 ? h : h.substr(0, 2));
    }
    case 'P': {
        const auto eq = v.find('=');
        if (eq == std::string_view::npos) return reply("E01");
        auto n = gdb::parse_hex32(v.substr(1, eq - 1));
        if (!n || !write_register(*n, v.substr(eq + 1))) return reply("E01");
        return reply("OK");
    }
    case 'm':
        return reply(memory_read(p.substr(1)));
    case 'M':
        return reply(memory_write(p.substr(1), false));
    case 'X':
        return reply(memory_write(p.substr(1), true));
    case 'Z':
    case 'z':
        return reply(point(p, p[0] == 'Z'));
    case 'c':
        return resume(false, false);
    case 's':
        return resume(true, false);
    case 'C':
    case 'S': {
        // The signal ends at a ';' if there is one: in "C0b;8000100" the ';' is at 3, so two
        // characters, "0b", are parsed.
        auto sig = gdb::parse_hex32(v.substr(1, v.find(';') == std::string_view::npos ? std::string_view::npos
                                                                                        : v.find(';') - 1));
        if (!sig) return reply("E01");
        // Signal 0 means continue without a signal, so the fault is not delivered; any other
        // number delivers it.
        return resume(p[0] == 'S', *sig != 0);
    }
    case 'k':
        a.kind = Action::Kind::kill;
        return a;
    case 'R':
        // Restart (extended mode): no reply.
        if (!extended_) return reply("");
        a.kind = Action::Kind::restart;
        return a;
    case 'D':
        a.kind = Action::Kind::detach;
        return a;
    // There is one thread, so selecting a thread, and T's question whether it is alive, always
    // succeed.
    case 'H':
        return reply("OK");
    case 'T':
        return reply("OK");
    case 'v':
        if (v == "vCont?") return reply("vCont;c;C;s;S");
        if (starts(v, "vCont;")) {
            // One thread: the first action is the one that applies.
            std::string_view act = v.substr(6);
            // Cut at ';' and then at ':', "s:1;c" becomes "s:1" and then "s".
            act = act.substr(0, act.find(';'));
            act = act.substr(0, act.find(':'));
            if (act == "c") return resume(false, false);
            if (act == "s") return resume(true, false);
            if (act.size() > 1 && (act[0] == 'C' || act[0] == 'S')) {
                auto sig = gdb::parse_hex32(act.substr(1));
                if (!sig) return reply("E01");
                return resume(act[0] == 'S', *sig != 0);
            }
            return reply("E01");
        }
        if (starts(v, "vKill")) {
            a.kind = Action::Kind::kill;
            a.reply = "OK";
            return a;
        }
        if (starts(v, "vRun")) {
            // The image is the one loaded: its arguments are not looked at.
            if (!extended_) return reply("E01");
            a.kind = Action::Kind::restart;
            a.reply = "S05";
            return a;
        }
        if (starts(v, "vFlash")) return reply(flash_packet(p));
        return reply("");
    case 'q':
    case 'Q':
        return reply(query(p));
    default:
        return reply("");
    }
}

std::string GdbServer::query(const std::string& p) {
    const std::string_view v(p);
    // PacketSize is in hex and has to stay equal to PacketReader::max_packet, or gdb could send
    // packets the reader ends as bad.
    if (starts(v, "qSupported"))
        return "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
               "vContSupported+";
    // Just the answer; serve() switches acknowledgements off after it has been sent.
    if (v == "QStartNoAckMode") return "OK";
    if (v == "qC") return "QC1";
    if (v == "qfThreadInfo") return "m1";
    if (v == "qsThreadInfo") return "l";
    // Under `target remote` quitting the debugger ends the run; an extended
    // session leaves it running, as a board stays powered.
    if (starts(v, "qAttached")) return extended_ ? "1" : "0";
    if (starts(v, "qXfer:features:read:")) {
        // 20 is the length of the prefix, leaving for example "target.xml:0,400": the document's
        // name, then the range for xfer().
        std::string_view rest = v.substr(20);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos || rest.substr(0, colon) != "target.xml") return "E00";
        return xfer(std::string_view(target_xml, sizeof target_xml - 1), rest.substr(colon + 1));
    }
    if (starts(v, "qXfer:memory-map:read::"))
        return xfer(std::string_view(memory_map_xml, sizeof memory_map_xml - 1), v.substr(23));
    if (starts(v, "qCRC:")) return crc(p.substr(5));
    if (starts(v, "qRcmd,")) return monitor(p.substr(6));
    if (v == "qSymbol::") return "OK";
    return "";
}

std::string GdbServer::memory_read(const std::string& args) {
    std::uint32_t addr = 0, len = 0;
    if (!parse_addr_len(args, addr, len)) return "E01";
    len = std::min(len, max_read);
    std::uint8_t buf[max_read];
    if (!cpu_->debug_read(addr, buf, len)) return "E14";
    return gdb::to_hex(buf, len);
}

// Any length that fits the packet size advertised.
std::string GdbServer::memory_write(const std::string& args, bool binary) {
    std::uint32_t addr = 0, len = 0;
    std::string_view data;
    if (!parse_addr_len(args, addr, len, &data)) return "E01";
    std::optional<std::string> bytes = binary ? gdb::unescape(data) : gdb::from_hex(data);
    // len counts decoded bytes, so it is compared after the hex or the escapes are undone; a
    // mismatch writes nothing.
    if (!bytes || bytes->size() != len) return "E01";
    if (!cpu_->debug_write(addr, reinterpret_cast<const std::uint8_t*>(bytes->data()), len)) return "E14";
    return "OK";
}

// vFlashErase:ADDR,LEN / vFlashWrite:ADDR:DATA / vFlashDone, as a flash
// loader does them: whole pages erased to 0xFF, then written.
std::string GdbServer::flash_packet(const std::string& p) {
    const std::string_view v(p);
    // Compares against the room left instead of adding addr and len, which could wrap at 32 bits.
    // With base 0x8000000 and size 0x20000, addr 0x801fff0 leaves 0x10 bytes, so a length of 0x20
    // is refused.
    auto in_flash = [](std::uint32_t addr, std::uint32_t len) {
        return addr >= flash_base && addr - flash_base <= flash_size && len <= flash_size - (addr - flash_base);
    };
    if (starts(v, "vFlashErase:")) {
        std::uint32_t addr = 0, len = 0;
        if (!parse_addr_len(v.substr(12), addr, len)) return "E01";
        if (!in_flash(addr, len) || (addr - flash_base) % flash_page != 0 || len % flash_page != 0) return "E01";
        // Allocated after the range check, which bounds len by the flash size; a length straight
        // from the packet could ask for up to 4 GB.
        const std::vector<std::uint8_t> blank(len, 0xFF);
        return len == 0 || cpu_->debug_write(addr, blank.data(), len) ? "OK" : "E01";
    }
    if (starts(v, "vFlashWrite:")) {
        const std::string_view rest = v.substr(12);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return "E01";
        auto addr = gdb::parse_hex32(rest.substr(0, colon));
        auto data = gdb::unescape(rest.substr(colon + 1));
        if (!addr || !data) return "E01";
        // This request carries no length of its own: it is the size of the data once unescaped.
        const auto n = static_cast<std::uint32_t>(data->size());
        if (!in_flash(*addr, n)) return "E01";
        return n == 0 || cpu_->debug_write(*addr, reinterpret_cast<const std::uint8_t*>(data->data()), n) ? "OK"
                                                                                                         : "E01";
    }
    // Erases and writes take effect as they arrive, so there is nothing left to commit.
    if (v == "vFlashDone") return "OK";
    return "";
}

std::string GdbServer::crc(const std::string& args) {
    std::uint32_t addr = 0, len = 0;
    if (!parse_addr_len(args, addr, len)) return "E01";
    std::uint32_t c = 0xFFFFFFFFu;
    std::uint8_t buf[max_read];
    for (std::uint32_t done = 0; done < len;) {
        const std::uint32_t n = std::min(len - done, max_read);
        // The first comparison catches a range that wraps past the top of the address space: from
        // 0xfffff000 the second piece would start at 0.
        if (addr + done < addr || !cpu_->read_memory(addr + done, buf, n)) return "E01";
        c = crc32(c, buf, n);
        done += n;
    }
    return "C" + hex32(c);
}

// The chip's limits apply to insertion alone, and an address that already has a breakpoint passes
// even when all four are in use, so gdb may repeat a Z packet.
std::string GdbServer::point(const std::string& p, bool insert) {
    // Z<type>,<addr>,<kind or length>
    if (p.size() < 4 || p[2] != ',') return "E01";
    std::uint32_t addr = 0, len = 0;
    std::string_view rest = std::string_view(p).substr(3);
    rest = rest.substr(0, rest.find(';'));  // conditions are not supported
    if (!parse_addr_len(rest, addr, len)) return "E01";
    switch (p[1]) {
    case '0':
    case '1':
        // Flash takes no bkpt: both kinds use the core's four comparators.
        if (insert && chip_limits_ && cpu_->breakpoint_count() >= chip_breakpoints && !cpu_->has_breakpoint(addr))
            return "E0e";
        return cpu_->set_breakpoint(addr, p[1] == '1', insert) ? "OK" : "E01";
    case '2':
    case '3':
    case '4': {
        // The same letters come back in DebugStop::watch, where stop_reply() turns them into
        // watch, rwatch and awatch.
        const char kind = p[1] == '2' ? 'w' : p[1] == '3' ? 'r' : 'a';
        if (insert && chip_limits_ && cpu_->watchpoint_count() >= chip_watchpoints &&
            !cpu_->has_watchpoint(addr, len, kind))
            return "E0e";
        return cpu_->set_watchpoint(addr, len, kind, insert) ? "OK" : "E01";
    }
    default:
        return "";
    }
}

std::string GdbServer::monitor(const std::string& hex_command) {
    auto line = gdb::from_hex(hex_command);
    if (!line) return "E01";
    std::string out;
    bool ok = true;
    std::vector<std::string> w;
    {
        std::string s;
        for (char c : *line) {
            if (c == ' ' || c == '\t') {
                if (!s.empty()) w.push_back(s);
                s.clear();
            } else {
                s += c;
            }
        }
        // The last word has no blank after it to push it. Runs of blanks add no empty words, so a
        // blank line leaves w empty.
        if (!s.empty()) w.push_back(s);
    }
    if (!w.empty() && w[0] == "reset") {
        const std::string mode = w.size() > 1 ? w[1] : "run";
        if (w.size() > 2 || (mode != "halt" && mode != "run" && mode != "init")) {
            out = "usage: monitor reset [halt|run|init]";
            ok = false;
        } else {
            monitor_->reset();
            // The core does not start here: serve() runs it once this command is answered and no
            // further request is queued.
            free_running_ = mode == "run";
            last_stop_ = "S05";
            out = mode == "run" ? "reset; the core runs" : "reset; the core halted at the reset vector";
        }
    } else if (!w.empty() && w[0] == "halt") {
        // The text is chosen before the flag is cleared. The core is already stopped at this
        // point, since the arriving packet interrupted it; clearing the flag keeps serve() from
        // running it again.
        out = free_running_ ? "halted" : "the core is halted";
        free_running_ = false;
        last_stop_ = "S05";
    } else if (!w.empty() && w[0] == "limits") {
        if (w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
            chip_limits_ = w[1] == "on";
            out = chip_limits_ ? "the chip's limits: 4 breakpoints, 2 watchpoints" : "breakpoints and watchpoints unlimited";
        } else {
            out = "usage: monitor limits on|off";
            ok = false;
        }
    } else {
        // Other commands get the whole line, not the split words. For help or an empty line the
        // server's own commands are put in front of the monitor's text.
        ok = monitor_->command(*line, out);
        if (w.empty() || w[0] == "help") out = server_help + out;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    // Console output in pieces that fit a packet.
    for (std::size_t i = 0; i < out.size(); i += 1024) send("O" + gdb::to_hex(out.substr(i, 1024)));
    return ok ? "OK" : "E01";
}

}  // namespace emu

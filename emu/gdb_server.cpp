/*
 * Lets a gdb client on this host control the emulated core over one TCP connection. After listen
 * has opened the port, serve accepts a client and works through a queue of events that receive
 * fills from the socket. Each packet goes to handle, which carries out register, memory and
 * breakpoint requests itself and hands back an action for serve to reply to, run the core for, or
 * end on. While the core runs, a callback looks at the same socket and queue for a Ctrl-C. A
 * failed send or a closed connection is remembered in closed_, which ends the session.
 */
#include "emu/gdb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace emu {

namespace {

// Register numbers in g, G, p and P packets index this list, and target_xml describes the
// registers in the same order; the three must change together.
constexpr unsigned reg_count = 17;          // r0..r12, sp, lr, pc, xpsr
// A longer read is cut to this and a longer write is refused. As hex, 0x1000 bytes take 0x2000
// digits, which fits the 0x4000 packet size that query announces.
constexpr std::uint32_t max_transfer = 0x1000;  // bytes of one m/M/X packet we handle

// Only r0 has a regnum; gdb numbers each following register one higher, so the order of the lines
// gives pc number 15 and xpsr number 16.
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
    "</target>\n";

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "ADDR,LEN" (the rest after it, if any, in rest).
bool parse_addr_len(std::string_view s, std::uint32_t& addr, std::uint32_t& len, std::string_view* rest = nullptr) {
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view len_part = s.substr(comma + 1);
    // With rest, the length must end at a colon, as in 20000000,4:01020304. The first colon after
    // the comma is taken, so binary data may hold more of them. rest points into s and is valid
    // only as long as s is.
    if (rest) {
        const auto colon = len_part.find(':');
        if (colon == std::string_view::npos) return false;
        *rest = len_part.substr(colon + 1);
        len_part = len_part.substr(0, colon);
    }
    auto a = gdb::parse_hex32(s.substr(0, comma));
    auto n = gdb::parse_hex32(len_part);
    if (!a || !n) return false;
    addr = *a;
    len = *n;
    return true;
}

char hex_digit(int v) { return "0123456789abcdef"[v & 15]; }

// Two digits, high one first: signal 5 gives 05.
std::string signal_hex(int sig) { return {hex_digit(sig >> 4), hex_digit(sig)}; }

}  // namespace

GdbServer::~GdbServer() {
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool GdbServer::listen(std::uint16_t port, std::string& error) {
    // On a later failure the descriptor stays in listen_fd_ and is closed by the destructor.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("--gdb: cannot open a socket: ") + std::strerror(errno);
        return false;
    }
    // Allows a new run to bind the port while connections of the last one are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 1) != 0) {
        error = "--gdb: cannot listen on localhost:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    // With port 0 the system picks a free port, so the number actually bound is read back into
    // port_.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

// Repeats until everything is out, since send may take only part of the bytes. MSG_NOSIGNAL turns
// a vanished peer into an error instead of a SIGPIPE that would end the process. There is no
// return value: failure shows only in closed_.
void GdbServer::send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && fd_ >= 0) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed_ = true;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The framed bytes are kept so that serve can repeat them unchanged after a '-'. Bare '+' and '-'
// go through send_raw and so don't replace them.
void GdbServer::send(const std::string& payload) {
    last_sent_ = gdb::frame(payload);
    send_raw(last_sent_);
}

// Returns false when the connection can't be used any more; true doesn't mean that an event
// arrived. With wait the poll blocks without a time limit, otherwise it only looks. An interrupted
// call counts as true, so the caller simply tries again.
bool GdbServer::receive(bool wait) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait ? -1 : 0);
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // Zero bytes after a successful poll means the peer closed its end.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    // One read may complete several packets or none; an unfinished one stays in reader_ until the
    // next read.
    std::vector<gdb::PacketReader::Event> ev;
    reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)), ev);
    for (auto& e : ev) events_.push_back(std::move(e));
    return true;
}

// Called back while the core runs. Only the first Ctrl-C is taken out of the queue; other events
// stay in their order for serve to handle after the stop.
bool GdbServer::interrupt_requested() {
    if (!receive(false)) return true;  // the debugger went away: stop and end
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->kind == gdb::PacketReader::Kind::interrupt) {
            events_.erase(it);
            return true;
        }
    }
    return false;
}

// Blocks until a debugger connects, then returns only when the session is over: finished when the
// run reached its end, detached on D, killed on a kill request, a lost connection or a failed
// accept.
GdbServer::End GdbServer::serve(Cpu& cpu, sim::Ticks end, GdbMonitor& monitor) {
    cpu_ = &cpu;
    monitor_ = &monitor;
    for (;;) {
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ >= 0 || errno != EINTR) break;
    }
    if (fd_ < 0) return End::killed;
    // Packets are small and each waits for an answer, so they are sent at once instead of being
    // held back to be merged.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The callback holds a pointer to this server, which must therefore still exist whenever it is
    // called.
    cpu.enable_debug([this] { return interrupt_requested(); });

    for (;;) {
        if (events_.empty()) {
            if (!receive(true)) return End::killed;
            continue;
        }
        // Moved out of the queue before handling, because interrupt_requested adds to and erases
        // from events_ during debug_run while e is still in use.
        gdb::PacketReader::Event e = std::move(events_.front());
        events_.pop_front();
        using K = gdb::PacketReader::Kind;
        if (e.kind == K::ack || e.kind == K::interrupt) continue;  // Ctrl-C while halted: nothing to stop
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
        // Acknowledged before handling, so that for a resume the '+' doesn't wait until the core
        // stops.
        if (!no_ack_) send_raw("+");
        Action a = handle(e.payload);
        switch (a.kind) {
        case Action::Kind::reply:
            send(a.reply);
            // Set after the request itself was acknowledged and answered, so the change takes
            // effect from the next packet.
            if (e.payload == "QStartNoAckMode") no_ack_ = true;
            break;
        case Action::Kind::kill:
            // vKill expects an OK, while k has no reply and leaves this empty.
            if (!a.reply.empty()) send(a.reply);
            return End::killed;
        case Action::Kind::detach:
            send("OK");
            return End::detached;
        case Action::Kind::resume: {
            const Cpu::DebugStop s = cpu.debug_run(end, a.step, a.deliver);
            if (closed_) return End::killed;
            if (!s.what.empty()) {
                std::fprintf(stderr, "wavegen-emu: %s\n", s.what.c_str());
                // An O packet shows its hex-coded text on the debugger's console; it has to
                // precede the stop reply, which ends gdb's wait.
                send("O" + gdb::to_hex(s.what + "\n"));
            }
            // Kept because '?' asks again for the reason of the last stop.
            last_stop_ = stop_reply(s);
            send(last_stop_);
            if (s.why == Cpu::DebugStop::Why::end) return End::finished;
            break;
        }
        }
        if (closed_) return End::killed;
    }
}

// Builds the stop packet. With signal 5, a software breakpoint gives T05swbreak:; and a write
// watch hit at 0x20000010 gives T05watch:20000010;. The end of the run is reported as W00, a
// program that exited with status 0.
std::string GdbServer::stop_reply(const Cpu::DebugStop& s) const {
    using W = Cpu::DebugStop::Why;
    if (s.why == W::end) return "W00";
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

std::string GdbServer::read_registers() const {
    std::string r;
    for (unsigned i = 0; i < reg_count; ++i) r += gdb::reg_hex(cpu_->core_reg(i));
    return r;
}

// Decodes one packet by its first letter. Running the core, detaching and ending are only
// described in the returned action, as serve does them. An empty reply tells gdb that a request
// isn't supported, and E01 that it was malformed or refused.
GdbServer::Action GdbServer::handle(const std::string& p) {
    Action a;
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
    if (p.empty()) return reply("");
    const std::string_view v(p);
    switch (p[0]) {
    case '?':
        return reply(last_stop_);
    case 'g':
        return reply(p.size() == 1 ? read_registers() : "E01");
    case 'G': {
        const std::string_view hex = v.substr(1);
        if (hex.size() != 8 * reg_count) return reply("E01");
        // All values are parsed before the first one is written, so a malformed packet leaves the
        // registers as they were.
        for (unsigned i = 0; i < reg_count; ++i) {
            auto r = gdb::parse_reg_hex(hex.substr(8 * i, 8));
            if (!r) return reply("E01");
        }
        for (unsigned i = 0; i < reg_count; ++i) cpu_->set_core_reg(i, *gdb::parse_reg_hex(hex.substr(8 * i, 8)));
        return reply("OK");
    }
    case 'p': {
        auto n = gdb::parse_hex32(v.substr(1));
        // The number is hex: p10 reads register 16, xpsr, and p11 is out of range.
        if (!n || *n >= reg_count) return reply("E01");
        return reply(gdb::reg_hex(cpu_->core_reg(*n)));
    }
    case 'P': {
        const auto eq = v.find('=');
        if (eq == std::string_view::npos) return reply("E01");
        // P0=b40a0008 sets r0 to 0x08000ab4: the number ends before '=', and the value is in
        // target byte order.
        auto n = gdb::parse_hex32(v.substr(1, eq - 1));
        auto val = gdb::parse_reg_hex(v.substr(eq + 1));
        if (!n || *n >= reg_count || !val) return reply("E01");
        cpu_->set_core_reg(*n, *val);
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
        // Cuts the signal out between the letter and an optional ';': in C05;8000ab4 the ';' is at
        // index 3, so two characters are taken. Only whether the signal is zero matters; it
        // decides if the resume delivers.
        auto sig = gdb::parse_hex32(v.substr(1, v.find(';') == std::string_view::npos ? std::string_view::npos
                                                                                        : v.find(';') - 1));
        if (!sig) return reply("E01");
        return resume(p[0] == 'S', *sig != 0);
    }
    case 'k':
        a.kind = Action::Kind::kill;
        return a;
    case 'D':
        a.kind = Action::Kind::detach;
        return a;
    case 'H':
        // There is a single thread, so any thread selection is accepted, and the T query below
        // finds any thread alive.
        return reply("OK");
    case 'T':
        return reply("OK");
    case 'v':
        if (v == "vCont?") return reply("vCont;c;C;s;S");
        if (starts(v, "vCont;")) {
            // One thread: the first action is the one that applies.
            std::string_view act = v.substr(6);
            act = act.substr(0, act.find(';'));
            // Drops the thread id: vCont;s:1;c is cut to s:1 and then to s.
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
    // PacketSize is in hex and equals PacketReader::max_packet; the two must stay equal, or gdb
    // could send packets that the reader rejects.
    if (starts(v, "qSupported"))
        return "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+";
    if (v == "QStartNoAckMode") return "OK";
    if (v == "qC") return "QC1";
    // The thread list comes in two steps: m1 names the one thread, the same as in QC1, and l to
    // the follow-up query ends the list.
    if (v == "qfThreadInfo") return "m1";
    if (v == "qsThreadInfo") return "l";
    if (starts(v, "qAttached")) return "0";  // quitting the debugger ends the run
    if (starts(v, "qXfer:features:read:")) {
        std::string_view rest = v.substr(20);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos || rest.substr(0, colon) != "target.xml") return "E00";
        std::uint32_t off = 0, len = 0;
        if (!parse_addr_len(rest.substr(colon + 1), off, len)) return "E01";
        // The size without the terminating null character, which isn't part of the document.
        const std::string_view xml(target_xml, sizeof target_xml - 1);
        // Ends the transfer for an offset at or past the end; substr would throw for one beyond
        // it.
        if (off >= xml.size()) return "l";
        const std::string_view chunk = xml.substr(off, len);
        // The first letter tells gdb whether to ask again: m when more follows, l when this piece
        // reaches the end.
        return (off + chunk.size() >= xml.size() ? "l" : "m") + std::string(chunk);
    }
    if (starts(v, "qRcmd,")) return monitor(p.substr(6));
    if (v == "qSymbol::") return "OK";
    return "";
}

std::string GdbServer::memory_read(const std::string& args) {
    std::uint32_t addr = 0, len = 0;
    if (!parse_addr_len(args, addr, len)) return "E01";
    // gdb accepts a reply shorter than it asked for and can request the rest, so a long read is
    // cut instead of refused.
    len = std::min(len, max_transfer);
    std::vector<std::uint8_t> buf(len);
    if (!cpu_->debug_read(addr, buf.data(), len)) return "E14";
    return gdb::to_hex(buf.data(), buf.size());
}

std::string GdbServer::memory_write(const std::string& args, bool binary) {
    std::uint32_t addr = 0, len = 0;
    std::string_view data;
    if (!parse_addr_len(args, addr, len, &data) || len > max_transfer) return "E01";
    std::optional<std::string> bytes = binary ? gdb::unescape(data) : gdb::from_hex(data);
    // len counts decoded bytes, so the comparison comes after hex or escapes are undone; a
    // mismatch writes nothing.
    if (!bytes || bytes->size() != len) return "E01";
    if (!cpu_->debug_write(addr, reinterpret_cast<const std::uint8_t*>(bytes->data()), len)) return "E14";
    return "OK";
}

// Sets or removes one breakpoint or watchpoint. In Z0,8000ab4,2 the type is p[1] and the address
// starts at index 3; the length check comes first so that both can be read.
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
        return cpu_->set_breakpoint(addr, p[1] == '1', insert) ? "OK" : "E01";
    case '2':
    case '3':
    case '4':
        // Types 2, 3 and 4 become w, r and a, the letters by which stop_reply later picks watch,
        // rwatch or awatch.
        return cpu_->set_watchpoint(addr, len, p[1] == '2' ? 'w' : p[1] == '3' ? 'r' : 'a', insert) ? "OK" : "E01";
    default:
        return "";
    }
}

// Runs a command that gdb passes on from its monitor prompt, hex-coded. The output is sent from
// here as O packets, before the returned OK or E01, which serve sends last and which completes the
// command.
std::string GdbServer::monitor(const std::string& hex_command) {
    auto line = gdb::from_hex(hex_command);
    if (!line) return "E01";
    std::string out;
    const bool ok = monitor_->command(*line, out);
    if (!out.empty() && out.back() != '\n') out += '\n';
    // Console output in pieces that fit a packet.
    for (std::size_t i = 0; i < out.size(); i += 1024) send("O" + gdb::to_hex(out.substr(i, 1024)));
    return ok ? "OK" : "E01";
}

}  // namespace emu

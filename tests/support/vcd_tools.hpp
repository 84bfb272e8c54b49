// Reading a waveform dump back with Debian's tools (sigrok-cli's SPI and I2C
// decoders, GTKWave's vcd2fst and fst2vcd), and what the board model logged
// in the same run, in the same shape.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board.hpp"
#include "sim/runner/runner.hpp"
#include "sim/runner/vcd.hpp"
#include "tests/support/run_process.hpp"

namespace vcd_tools {

// One run of an engine on a fresh board with the dump attached, as the
// runner does it, keeping the board for its logs.
struct DumpedRun {
    std::unique_ptr<sim::Board> board;
    sim::Ticks dump_start = 0;
    std::uint64_t late = 0;
    int status = -1;
};

inline DumpedRun dumped_run(runner::Engine& engine, const sim::BoardOptions& o, const std::string& vcd,
                            std::uint64_t from_ms, std::uint64_t end_ms) {
    DumpedRun r;
    std::string error;
    auto writer = runner::VcdWriter::open(vcd, from_ms * sim::ticks_per_ms, error);
    if (!writer) {
        ADD_FAILURE() << error;
        return r;
    }
    r.board = std::make_unique<sim::Board>(o);
    writer->attach(*r.board);
    r.status = engine.run(*r.board, end_ms * sim::ticks_per_ms);
    EXPECT_EQ(writer->finish(r.board->now()), "");
    r.dump_start = writer->dump_start();
    r.late = writer->late_changes();
    return r;
}

// sigrok turns the dump into samples at 1 ns; idle stretches longer than
// 1 us are shortened so that seconds of mostly quiet wires decode quickly.
// `downsample` lowers the rate further where the lines allow it (I2C).
inline std::vector<std::string> sigrok(const std::string& vcd, const std::vector<std::string>& decoders,
                                       const std::string& annotations, unsigned downsample = 1) {
    std::vector<std::string> args = {"-i", vcd, "-I", "vcd:compress=1000:downsample=" + std::to_string(downsample)};
    for (const auto& d : decoders) {
        args.push_back("-P");
        args.push_back(d);
    }
    args.push_back("-A");
    args.push_back(annotations);
    const auto r = testing_support::run_program("sigrok-cli", args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// The panel's bytes split by the D/C line: commands (D/C low) and data.
struct PanelBytes {
    std::vector<std::uint8_t> commands, data;
};

inline std::string hex(const std::vector<std::uint8_t>& v, std::size_t limit = 64) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < v.size() && i < limit; ++i) {
        std::snprintf(b, sizeof b, "%02X ", v[i]);
        s += b;
    }
    if (v.size() > limit) s += "... (" + std::to_string(v.size()) + " bytes)";
    return s;
}

// Two SPI decoders, each with D/C standing in for chip select: the first sees
// only command bytes, the second only data bytes.
inline PanelBytes decode_panel(const std::string& vcd, const std::string& mode = "cpol=0:cpha=0") {
    using W = runner::VcdWriter;
    const std::string lines = std::string("spi:clk=") + W::name(W::sck) + ":mosi=" + W::name(W::mosi) +
                              ":cs=" + W::name(W::dc) + ":" + mode;
    PanelBytes p;
    for (const std::string& l :
         sigrok(vcd, {lines + ":cs_polarity=active-low", lines + ":cs_polarity=active-high"}, "spi=mosi-data")) {
        unsigned v = 0;
        if (std::sscanf(l.c_str(), "spi-1: %x", &v) == 1)
            p.commands.push_back(static_cast<std::uint8_t>(v));
        else if (std::sscanf(l.c_str(), "spi-2: %x", &v) == 1)
            p.data.push_back(static_cast<std::uint8_t>(v));
    }
    return p;
}

inline PanelBytes logged_panel(const sim::Board& board, sim::Ticks from) {
    PanelBytes p;
    for (const auto& b : board.panel_traffic())
        if (b.t >= from) (b.dc ? p.data : p.commands).push_back(b.byte);
    return p;
}

// An I2C transfer as text: "W50 ack 06 00", "R50 nack".
inline std::string transfer(std::uint8_t address7, bool read, bool acked, const std::vector<std::uint8_t>& bytes) {
    char b[16];
    std::snprintf(b, sizeof b, "%c%02X %s", read ? 'R' : 'W', unsigned(address7), acked ? "ack" : "nack");
    std::string s = b;
    for (std::uint8_t x : bytes) {
        std::snprintf(b, sizeof b, " %02X", unsigned(x));
        s += b;
    }
    return s;
}

// sigrok's I2C decoder: a transfer from each START (or repeated START) with
// its address byte, the address's acknowledge and the data bytes.
inline std::vector<std::string> decode_i2c(const std::string& vcd) {
    using W = runner::VcdWriter;
    const std::string dec = std::string("i2c:scl=") + W::name(W::scl) + ":sda=" + W::name(W::sda);
    std::vector<std::string> out;
    struct Open {
        unsigned address = 0;
        bool read = false, acked = false, have_address = false, have_ack = false;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Open> xfers;
    // SDA moves at least one kernel clock (125 ns) from an SCL edge: 25 ns samples do.
    for (const std::string& l : sigrok(vcd, {dec},
                                       "i2c=start:repeat-start:address-read:address-write:data-read:data-write:ack:nack",
                                       25)) {
        const std::string a = l.substr(l.find(": ") + 2);
        unsigned v = 0;
        if (a == "Start" || a == "Start repeat") {
            xfers.emplace_back();
        } else if (xfers.empty()) {
            continue;  // the dump began inside a transfer
        } else if (std::sscanf(a.c_str(), "Address write: %x", &v) == 1 ||
                   std::sscanf(a.c_str(), "Address read: %x", &v) == 1) {
            xfers.back().address = v;
            xfers.back().read = a.rfind("Address read", 0) == 0;
            xfers.back().have_address = true;
        } else if ((a == "ACK" || a == "NACK") && xfers.back().have_address && !xfers.back().have_ack) {
            xfers.back().acked = a == "ACK";
            xfers.back().have_ack = true;
        } else if (std::sscanf(a.c_str(), "Data write: %x", &v) == 1 ||
                   std::sscanf(a.c_str(), "Data read: %x", &v) == 1) {
            xfers.back().bytes.push_back(static_cast<std::uint8_t>(v));
        }
    }
    for (const Open& x : xfers)
        out.push_back(transfer(static_cast<std::uint8_t>(x.address), x.read, x.acked, x.bytes));
    return out;
}

inline std::vector<std::string> logged_i2c(const sim::Board& board, sim::Ticks from) {
    std::vector<std::string> out;
    for (const auto& x : board.i2c_log())
        if (x.t >= from) out.push_back(transfer(x.address7, x.read, x.acked, x.bytes));
    return out;
}

// A dump as its initial values and value changes by time and signal name;
// enough of IEEE 1364 for our files and fst2vcd's.
struct Dump {
    std::string timescale;
    std::map<std::string, std::string> names;    // id -> name
    std::map<std::string, std::string> initial;  // name -> value in $dumpvars
    std::vector<std::tuple<std::uint64_t, std::string, std::string>> changes;  // after $dumpvars
    std::uint64_t first = 0, last = 0;
};

inline Dump read_dump(const std::string& text) {
    Dump d;
    std::istringstream in(text);
    std::string tok;
    std::uint64_t t = 0;
    bool have_time = false, defs = true, dumpvars = false;
    while (in >> tok) {
        if (defs) {
            if (tok == "$timescale") {
                for (std::string w; in >> w && w != "$end";) d.timescale += (d.timescale.empty() ? "" : " ") + w;
            } else if (tok == "$var") {
                std::string type, size, id, name;
                in >> type >> size >> id >> name;
                d.names[id] = name;
                for (std::string w; in >> w && w != "$end";) {}
            } else if (tok == "$enddefinitions") {
                defs = false;
                in >> tok;
            }
            continue;
        }
        std::string id, value;
        if (tok[0] == '#') {
            t = std::stoull(tok.substr(1));
            if (!have_time) d.first = t;
            have_time = true;
            d.last = t;
            continue;
        } else if (tok == "$dumpvars") {
            dumpvars = true;
            continue;
        } else if (tok == "$end") {
            dumpvars = false;
            continue;
        } else if (tok[0] == '$') {
            continue;
        } else if (tok[0] == 'r' || tok[0] == 'b') {
            in >> id;
            // Real values as numbers, so that both writers' spellings compare.
            std::ostringstream v;
            if (tok[0] == 'r') v << std::stod(tok.substr(1));
            else v << tok;
            value = v.str();
        } else {
            id = tok.substr(1);
            value = tok.substr(0, 1);
        }
        if (dumpvars) d.initial[d.names[id]] = value;
        else d.changes.emplace_back(t, d.names[id], value);
    }
    return d;
}

// The dump as what each line shows when: the initial values at the first
// time, then every real change (the last one where a line is written twice at
// one time), sorted. Two writers of the same waveform give the same list.
inline std::vector<std::tuple<std::uint64_t, std::string, std::string>> timeline(const Dump& d) {
    std::map<std::pair<std::uint64_t, std::string>, std::string> at;
    for (const auto& [name, v] : d.initial) at[{d.first, name}] = v;
    for (const auto& [t, name, v] : d.changes) at[{t, name}] = v;
    std::map<std::string, std::string> now;
    std::vector<std::tuple<std::uint64_t, std::string, std::string>> out;
    for (const auto& [key, v] : at) {
        auto it = now.find(key.second);
        if (it != now.end() && it->second == v) continue;
        now[key.second] = v;
        out.emplace_back(key.first, key.second, v);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vcd_tools

namespace vcd_tools {

// Times at which a line changes to `level` (initial values not counted), and
// the interval seen most often between consecutive ones.
inline std::vector<std::uint64_t> edges_to(const Dump& d, const std::string& name, const std::string& level) {
    std::vector<std::uint64_t> t;
    std::string last = d.initial.count(name) ? d.initial.at(name) : "";
    for (const auto& [time, n, v] : d.changes) {
        if (n != name) continue;
        if (v == level && last != level) t.push_back(time);
        last = v;
    }
    return t;
}
inline std::vector<std::uint64_t> rising_edges(const Dump& d, const std::string& name) {
    return edges_to(d, name, "1");
}
inline std::uint64_t usual_interval(const std::vector<std::uint64_t>& edges) {
    std::map<std::uint64_t, unsigned> count;
    for (std::size_t i = 1; i < edges.size(); ++i) ++count[edges[i] - edges[i - 1]];
    std::uint64_t best = 0;
    unsigned n = 0;
    for (const auto& [dt, c] : count)
        if (c > n) best = dt, n = c;
    return best;
}

// The panel's reset and initialisation and the start of the first fill (from
// 1000 ms, the firmware's first delay): sigrok reads exactly the command and
// data bytes the panel model received, and SCK runs at 12 MHz.
inline void expect_panel_bytes_decoded(runner::Engine& engine, const sim::BoardOptions& o, const std::string& vcd) {
    const DumpedRun run = dumped_run(engine, o, vcd, 1000, 1660);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.late, 0u);
    const PanelBytes logged = logged_panel(*run.board, run.dump_start);
    ASSERT_GE(logged.commands.size(), 10u) << "the initialisation falls in the window";
    ASSERT_GE(logged.data.size(), 5000u) << "pixels of the first fill fall in the window";
    const PanelBytes decoded = decode_panel(vcd);
    EXPECT_TRUE(decoded.commands == logged.commands)
        << "decoded " << hex(decoded.commands) << "\nlogged  " << hex(logged.commands);
    EXPECT_TRUE(decoded.data == logged.data) << "decoded " << hex(decoded.data) << "\nlogged  " << hex(logged.data);

    const Dump d = read_dump(testing_support::read_file(vcd));
    EXPECT_EQ(d.timescale, "1 ns");
    const auto sck = rising_edges(d, runner::VcdWriter::name(runner::VcdWriter::sck));
    EXPECT_EQ(sck.size(), 8 * (logged.commands.size() + logged.data.size()));
    const std::uint64_t bit_ns = usual_interval(sck);
    EXPECT_TRUE(bit_ns == 83 || bit_ns == 84) << bit_ns << " ns between SCK rising edges (12 MHz: 83.3)";
}

// Start-up from 1200 ms (before the first fill) to 2300 ms (before the
// second): the settings store's traffic. sigrok reads exactly the transfers
// the I2C model logged; SCL keeps the period TIMINGR 0x2000090E gives from
// the 8 MHz kernel clock: (15 + 10) x 375 ns + 2 x 300 ns of synchroniser.
inline DumpedRun expect_eeprom_transfers_decoded(runner::Engine& engine, const sim::BoardOptions& o,
                                                 const std::string& vcd) {
    DumpedRun run = dumped_run(engine, o, vcd, 1200, 2300);
    if (run.status != 0) {
        ADD_FAILURE() << "run ended with status " << run.status;
        return run;
    }
    EXPECT_EQ(run.late, 0u);
    const std::vector<std::string> logged = logged_i2c(*run.board, run.dump_start);
    EXPECT_FALSE(logged.empty()) << "the settings store's traffic falls in the window";
    EXPECT_EQ(decode_i2c(vcd), logged);

    const Dump d = read_dump(testing_support::read_file(vcd));
    const auto scl = rising_edges(d, runner::VcdWriter::name(runner::VcdWriter::scl));
    const std::uint64_t bit_ns = usual_interval(scl);
    EXPECT_NEAR(double(bit_ns), 9975.0, 10.0) << "ns between SCL rising edges";
    return run;
}

// The cells a list of decoded write transfers leaves in a blank 24C02
// (one address byte, 8-byte pages that wrap).
inline std::array<std::uint8_t, 256> apply_writes(const std::vector<std::string>& transfers) {
    std::array<std::uint8_t, 256> mem;
    mem.fill(0xFF);
    for (const std::string& x : transfers) {
        if (x.rfind("W50 ack", 0) != 0) continue;
        std::istringstream in(x.substr(7));
        unsigned v = 0;
        if (!(in >> std::hex >> v)) continue;
        std::uint8_t ptr = static_cast<std::uint8_t>(v);
        while (in >> std::hex >> v) {
            mem[ptr] = static_cast<std::uint8_t>(v);
            ptr = static_cast<std::uint8_t>((ptr & ~7u) | ((ptr + 1) & 7u));
        }
    }
    return mem;
}

// What a first-use start-up of the runner leaves in the EEPROM file.
inline std::array<std::uint8_t, 256> first_use_eeprom(const std::string& program) {
    const testing_support::TempDir dir;
    const std::string file = dir / "eeprom.bin";
    const auto r = testing_support::run_program(program, {"--eeprom", file, "--ms", "3000"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = testing_support::read_file(file);
    std::array<std::uint8_t, 256> mem{};
    EXPECT_EQ(bytes.size(), 256u);
    for (std::size_t i = 0; i < mem.size() && i < bytes.size(); ++i) mem[i] = static_cast<std::uint8_t>(bytes[i]);
    return mem;
}

enum class Store { blank, stored, absent };
inline std::string store_name(const ::testing::TestParamInfo<Store>& p) {
    return p.param == Store::blank ? "FirstUse" : p.param == Store::stored ? "StoredSettings" : "NoEeprom";
}

// The three start-ups the store knows: first use (defaults written), stored
// settings (block reads) and no EEPROM at all (every address refused).
inline void expect_store_traffic_decoded(runner::Engine& engine, sim::BoardOptions o, Store store,
                                         const std::string& program, const std::string& vcd) {
    o.eeprom.fill(0xFF);
    o.eeprom_present = store != Store::absent;
    if (store == Store::stored) o.eeprom = first_use_eeprom(program);
    const DumpedRun run = expect_eeprom_transfers_decoded(engine, o, vcd);
    if (!run.board) return;
    const std::vector<std::string> decoded = decode_i2c(vcd);
    unsigned writes = 0, reads_with_data = 0, refused = 0;
    for (const std::string& x : decoded) {
        writes += x.rfind("W50 ack", 0) == 0 && x.size() > 10;
        reads_with_data += x.rfind("R50 ack", 0) == 0 && x.size() > 10;
        refused += x.find("nack") != std::string::npos;
    }
    switch (store) {
        case Store::blank:
            EXPECT_GE(writes, 12u);
            // The writes on the wire make up the EEPROM the model ends with.
            EXPECT_TRUE(apply_writes(decoded) == run.board->eeprom_contents());
            break;
        case Store::stored:
            EXPECT_EQ(writes, 0u);
            EXPECT_GE(reads_with_data, 1u);
            break;
        case Store::absent:
            EXPECT_EQ(refused, decoded.size());
            break;
    }
}

}  // namespace vcd_tools

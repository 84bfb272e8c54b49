#include "sim/runner/vcd.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/runner/input.hpp"
#include "sim/runner/output_file.hpp"

namespace runner {

namespace {

using sim::PinId;
using sim::Ticks;

// Scopes as a viewer groups the lines; names are what decoders are told.
struct SignalInfo {
    const char* scope;
    const char* name;
    bool real;
};
constexpr SignalInfo signals[VcdWriter::signal_count] = {
    {"dac", "PA4_DAC", true},     {"pwm", "PB10_PWM", false},   {"keys", "PC13_page", false},
    {"keys", "PC14_next", false}, {"keys", "PC15_down", false}, {"keys", "PF0_spare", false},
    {"keys", "PF1_up", false},    {"panel", "PB3_SCK", false},  {"panel", "PB5_MOSI", false},
    {"panel", "PA15_DC", false},  {"panel", "PB4_RST", false},  {"eeprom", "PB6_SCL", false},
    {"eeprom", "PB7_SDA", false},
};

// Identifiers: one letter each (no '$' or '#', which some readers trip on).
char id_of(unsigned s) { return static_cast<char>('a' + s); }

constexpr std::size_t flush_at = 1u << 14;        // pending changes before a flush is tried
constexpr std::size_t write_chunk = 1u << 20;     // bytes kept before a write
constexpr Ticks stream_period = 20 * sim::ticks_per_ms;  // a stream is written this often

}  // namespace

const char* VcdWriter::name(Signal s) { return signals[s].name; }

// A file gets the dump under a temporary name beside it, renamed over it at
// the end, so an old file stays whole until the new one is; a stream (-, a
// FIFO) gets it as the run goes.
std::unique_ptr<VcdWriter> VcdWriter::open(const std::string& path, Ticks from, std::string& error) {
    auto out = OutputFile::open(path, error);
    if (!out) {
        error = "--vcd: " + error;
        return nullptr;
    }
    return std::unique_ptr<VcdWriter>(new VcdWriter(std::move(out), from));
}

VcdWriter::VcdWriter(std::unique_ptr<OutputFile> out, Ticks from) : file_(std::move(out)), from_(from) {
    pending_.reserve(flush_at * 2);
    out_.reserve(write_chunk + 4096);
    put("$version wavegen board model $end\n");
    put("$comment virtual time from reset; PA4_DAC in volts $end\n");
    put("$timescale 1 ns $end\n");
    put("$scope module board $end\n");
    const char* open_scope = nullptr;
    for (unsigned s = 0; s < signal_count; ++s) {
        const SignalInfo& i = signals[s];
        if (open_scope == nullptr || std::strcmp(open_scope, i.scope) != 0) {
            if (open_scope != nullptr) put("$upscope $end\n");
            put(std::string("$scope module ") + i.scope + " $end\n");
            open_scope = i.scope;
        }
        put(std::string(i.real ? "$var real 64 " : "$var wire 1 ") + id_of(s) + " " + i.name + " $end\n");
    }
    put("$upscope $end\n$upscope $end\n$enddefinitions $end\n");
}

VcdWriter::~VcdWriter() {
    if (self_) *self_ = nullptr;
    if (board_ != nullptr) board_->set_wire_tap(nullptr);
    // Not finished: a file is left as it was (file_ removes its temporary file).
}

void VcdWriter::attach(sim::Board& board) {
    board_ = &board;
    const auto pa4 = board.probe_pa4();
    value_[dac] = pa4.empty() ? 0.0 : pa4.back().value;
    value_[pwm] = board.pin_level('B', 10);
    value_[key_page] = board.pin_level('C', 13);
    value_[key_next] = board.pin_level('C', 14);
    value_[key_down] = board.pin_level('C', 15);
    value_[key_spare] = board.pin_level('F', 0);
    value_[key_up] = board.pin_level('F', 1);
    value_[dc] = board.pin_level('A', 15);
    value_[rst] = board.pin_level('B', 4);
    // SCK idles low (CPOL 0 at reset); the I2C lines are pulled up.
    value_[sck] = sck_ = 0;
    value_[mosi] = mosi_ = 0;
    value_[scl] = scl_ = 1;
    value_[sda] = sda_ = 1;
    written_to_ = board.now();
    promised_ = board.now();
    // The board may outlive the writer: its events reach it through self_.
    self_ = std::make_shared<VcdWriter*>(this);
    if (file_->stream()) keep_up(board, self_);
    if (from_ <= board.now()) {
        dump_start_ = board.now();
    } else {
        board.schedule_at(from_, [self = self_] {
            VcdWriter* w = *self;
            if (w != nullptr && w->board_ != nullptr) w->dump_start_ = std::min(w->from_, w->board_->wire_busy_since());
        });
    }
    board.set_wire_tap(this);
}

// A stream is written as the run goes: every few milliseconds of virtual
// time, what no later report can come before.
void VcdWriter::keep_up(sim::Board& board, const std::shared_ptr<VcdWriter*>& self) {
    board.schedule_at(board.now() + stream_period, [&board, self] {
        VcdWriter* w = *self;
        if (w == nullptr || w->board_ == nullptr) return;
        w->flush(w->promised_);
        w->drain();
        keep_up(board, self);
    });
}

void VcdWriter::push(Signal s, double value, Ticks t) {
    if (t < written_to_) {
        ++late_;
        t = written_to_;
    }
    pending_.push_back(Change{t, seq_++, value, s});
}

// Called before a tap adds what it reports from `start` on: nothing reported
// later begins before that, the time now, or what is still on the wire.
void VcdWriter::maybe_flush(Ticks start) {
    if (board_ == nullptr) return;
    const Ticks horizon = std::min({start, board_->now(), board_->wire_busy_since()});
    promised_ = std::max(promised_, horizon);
    if (pending_.size() < flush_next_) return;
    flush(horizon);
    // While a long frame holds the horizon back, wait for twice as much.
    flush_next_ = std::max(flush_at, 2 * pending_.size());
}

void VcdWriter::flush(Ticks horizon) {
    std::sort(pending_.begin(), pending_.end(),
              [](const Change& a, const Change& b) { return a.t != b.t ? a.t < b.t : a.seq < b.seq; });
    std::size_t n = 0;
    while (n < pending_.size() && pending_[n].t < horizon) apply(pending_[n++]);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    if (horizon > written_to_) written_to_ = horizon;
    if (out_.size() >= write_chunk) drain();
}

// Changes before the dump begins only set the values it starts from; changes
// of one instant are collected so that each line is written once per instant.
void VcdWriter::apply(const Change& c) {
    if (c.t < dump_start_) {
        value_[c.signal] = c.value;
        return;
    }
    if (!started_) begin_dump(dump_start_);
    const std::uint64_t ns = vcd_ns(c.t);
    if (in_instant_ && ns != instant_ns_) end_instant();
    if (!in_instant_) {
        in_instant_ = true;
        instant_ns_ = ns;
    }
    next_[c.signal] = c.value;
    touched_ |= 1u << c.signal;
}

void VcdWriter::end_instant() {
    if (!in_instant_) return;
    in_instant_ = false;
    bool stamped = false;
    for (unsigned s = 0; s < signal_count; ++s) {
        if (!(touched_ & (1u << s)) || next_[s] == value_[s]) continue;
        if (!stamped && instant_ns_ != stamp_ns_) {
            char buf[32];
            buf[0] = '#';
            auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf - 1, instant_ns_);
            *end++ = '\n';
            put(buf, static_cast<std::size_t>(end - buf));
            stamp_ns_ = instant_ns_;
        }
        stamped = true;
        value_[s] = next_[s];
        write_value(static_cast<Signal>(s), value_[s]);
    }
    touched_ = 0;
}

void VcdWriter::write_value(Signal s, double v) {
    char buf[48];
    std::size_t n = 0;
    if (signals[s].real) {
        buf[n++] = 'r';
        auto [end, ec] = std::to_chars(buf + 1, buf + 40, v);
        n = static_cast<std::size_t>(end - buf);
        buf[n++] = ' ';
    } else {
        buf[n++] = v != 0 ? '1' : '0';
    }
    buf[n++] = id_of(s);
    buf[n++] = '\n';
    put(buf, n);
}

void VcdWriter::begin_dump(Ticks t) {
    started_ = true;
    stamp_ns_ = vcd_ns(t);
    put("#" + std::to_string(stamp_ns_) + "\n$dumpvars\n");
    for (unsigned s = 0; s < signal_count; ++s) write_value(static_cast<Signal>(s), value_[s]);
    put("$end\n");
}

std::string VcdWriter::finish(Ticks end) {
    if (board_ != nullptr) {
        board_->set_wire_tap(nullptr);
        board_ = nullptr;
    }
    if (file_ == nullptr) return "";
    if (self_) *self_ = nullptr;
    if (dump_start_ == sim::never) dump_start_ = std::min(from_, end);  // the run stopped before `from`
    flush(sim::never);
    end_instant();
    if (!started_) begin_dump(dump_start_);
    if (vcd_ns(end) > stamp_ns_) put("#" + std::to_string(vcd_ns(end)) + "\n");
    drain();
    // No fsync: a dump is made again by running again, and can be large.
    std::string err = file_->commit(false);
    file_.reset();
    return err.empty() ? err : "--vcd: " + err;
}

void VcdWriter::put(const char* s, std::size_t n) { out_.append(s, n); }

void VcdWriter::drain() {
    if (out_.empty() || file_ == nullptr) return;
    file_->write(out_.data(), out_.size());
    out_.clear();
}

// ---------------------------------------------------------------- taps

void VcdWriter::pin(PinId p, bool level, Ticks t) {
    Signal s;
    if (p == PinId{'B', 10}) s = pwm;
    else if (p == PinId{'C', 13}) s = key_page;
    else if (p == PinId{'C', 14}) s = key_next;
    else if (p == PinId{'C', 15}) s = key_down;
    else if (p == PinId{'F', 0}) s = key_spare;
    else if (p == PinId{'F', 1}) s = key_up;
    else if (p == PinId{'A', 15}) s = dc;
    else if (p == PinId{'B', 4}) s = rst;
    else return;  // the bus pins are laid out by the SPI and I2C taps
    maybe_flush(t);
    push(s, level ? 1.0 : 0.0, t);
}

void VcdWriter::voltage(PinId p, double volts, Ticks t) {
    if (p != PinId{'A', 4}) return;
    maybe_flush(t);
    push(dac, volts, t);
}

// Mode 0/2 (CPHA 0): data set at the start of a bit, sampled on the first edge
// half a bit later. Mode 1/3 (CPHA 1): the first edge starts the bit and sets
// the data, the second samples it.
void VcdWriter::spi_frame(Ticks start, Ticks end, unsigned bits, std::uint16_t wire, bool cpol, bool cpha) {
    if (bits == 0 || end <= start) return;
    maybe_flush(start);
    const Ticks bit = (end - start) / bits, half = bit / 2;
    const double idle = cpol ? 1.0 : 0.0, active = 1.0 - idle;
    if (sck_ != idle) push(sck, sck_ = idle, start);
    for (unsigned i = 0; i < bits; ++i) {
        const Ticks t = start + i * bit;
        const double v = (wire >> (bits - 1 - i)) & 1u ? 1.0 : 0.0;
        if (v != mosi_) push(mosi, mosi_ = v, t);
        if (!cpha) {
            push(sck, active, t + half);
            push(sck, idle, t + bit);
        } else {
            push(sck, active, t);
            push(sck, idle, t + half);
        }
    }
}

void VcdWriter::spi_idle(Ticks t, bool level) {
    maybe_flush(t);
    if (sck_ != level) push(sck, sck_ = level, t);
}

void VcdWriter::i2c_start(Ticks start, const I2cBit& b) {
    maybe_flush(start);
    // From a held bus (SCL low) SDA is released first, then SCL rises; START
    // is SDA falling halfway through SCL high.
    if (sda_ == 0) push(sda, sda_ = 1, start + b.data_delay);
    if (scl_ == 0) push(scl, scl_ = 1, start + b.low);
    push(sda, sda_ = 0, start + b.low + (b.period - b.low) / 2);
    push(scl, scl_ = 0, start + b.period);
}

void VcdWriter::i2c_byte(Ticks start, const I2cBit& b, std::uint8_t byte, bool ack) {
    maybe_flush(start);
    for (unsigned i = 0; i < 9; ++i) {
        const Ticks t = start + i * b.period;
        const double v = i < 8 ? ((byte >> (7 - i)) & 1u) : (ack ? 0 : 1);
        if (v != sda_) push(sda, sda_ = v, t + b.data_delay);
        push(scl, scl_ = 1, t + b.low);
        push(scl, scl_ = 0, t + b.period);
    }
}

void VcdWriter::i2c_stop(Ticks start, const I2cBit& b) {
    maybe_flush(start);
    // SDA low while SCL is low, SCL rises, then SDA rises: STOP.
    if (sda_ != 0) push(sda, sda_ = 0, start + b.data_delay);
    if (scl_ == 0) push(scl, scl_ = 1, start + b.low);
    push(sda, sda_ = 1, start + b.low + (b.period - b.low) / 2);
}

void VcdWriter::i2c_release(Ticks t) {
    maybe_flush(t);
    // SDA before SCL, so that letting go forms no STOP condition.
    if (sda_ == 0) push(sda, sda_ = 1, t);
    if (scl_ == 0) push(scl, scl_ = 1, t + 1);
}

}  // namespace runner

// --vcd: a Value Change Dump (IEEE 1364) of the board's wires at their virtual
// times: the DAC voltage at PA4, PWM at PB10, the five keys, the panel's SPI
// and control lines and the EEPROM's I2C lines, bit by bit.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.hpp"
#include "sim/runner/output_file.hpp"
#include "sim/wiretap.hpp"

namespace runner {

class VcdWriter final : public sim::WireTap {
public:
    enum Signal : std::uint8_t {
        dac, pwm, key_page, key_next, key_down, key_spare, key_up, sck, mosi, dc, rst, scl, sda, signal_count
    };
    // The $var names, as decoders and viewers name the lines.
    static const char* name(Signal s);

    // Opens the dump (nullptr and a one-line error when it cannot be written);
    // the file at `path` is replaced by finish(). "-" (standard output) or a
    // FIFO gets the dump in time order while the run goes.
    // Nothing before `from` is written; the dump begins there, or earlier at
    // the start of an SPI frame or I2C bus phase then on the wire, so no bit
    // is cut in two.
    static std::unique_ptr<VcdWriter> open(const std::string& path, sim::Ticks from, std::string& error);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Listens to the board from now on; its levels now are the initial values.
    void attach(sim::Board& board);
    // Writes what is left, ends the dump at `end` and puts the file in place;
    // returns "" or a one-line error. Without it the file is left as it was.
    std::string finish(sim::Ticks end);
    // When the dump began (valid after finish).
    sim::Ticks dump_start() const { return dump_start_; }
    // Changes that arrived for a time already written (none if the taps keep
    // their promise; counted rather than written out of order).
    std::uint64_t late_changes() const { return late_; }

    void pin(sim::PinId p, bool level, sim::Ticks t) override;
    void voltage(sim::PinId p, double volts, sim::Ticks t) override;
    void spi_frame(sim::Ticks start, sim::Ticks end, unsigned bits, std::uint16_t wire, bool cpol,
                   bool cpha) override;
    void spi_idle(sim::Ticks t, bool level) override;
    void i2c_start(sim::Ticks start, const I2cBit& bit) override;
    void i2c_byte(sim::Ticks start, const I2cBit& bit, std::uint8_t byte, bool ack) override;
    void i2c_stop(sim::Ticks start, const I2cBit& bit) override;
    void i2c_release(sim::Ticks t) override;

private:
    struct Change {
        sim::Ticks t;
        std::uint64_t seq;  // arrival order among changes of one instant
        double value;
        Signal signal;
    };

    VcdWriter(std::unique_ptr<OutputFile> out, sim::Ticks from);
    static void keep_up(sim::Board& board, const std::shared_ptr<VcdWriter*>& self);
    void push(Signal s, double value, sim::Ticks t);
    void maybe_flush(sim::Ticks start);
    void flush(sim::Ticks horizon);  // writes every change before horizon
    void apply(const Change& c);
    void end_instant();
    void begin_dump(sim::Ticks t);
    void write_value(Signal s, double v);
    void put(const char* s, std::size_t n);
    void put(const std::string& s) { put(s.data(), s.size()); }
    void drain();

    std::unique_ptr<OutputFile> file_;
    sim::Ticks from_;
    sim::Ticks promised_ = 0;  // no tap reports a change before this any more
    sim::Board* board_ = nullptr;
    std::shared_ptr<VcdWriter*> self_;
    std::vector<Change> pending_;
    std::size_t flush_next_ = std::size_t{1} << 14;  // pending changes before a flush is tried
    std::uint64_t seq_ = 0;
    sim::Ticks written_to_ = 0;  // changes before this are final
    sim::Ticks dump_start_ = sim::never;
    bool started_ = false;
    std::uint64_t late_ = 0;

    // Values as written (or as they stand before the dump begins), and the
    // changes of the instant being collected.
    std::array<double, signal_count> value_{};
    std::array<double, signal_count> next_{};
    std::uint32_t touched_ = 0;
    std::uint64_t instant_ns_ = 0;
    bool in_instant_ = false;
    std::uint64_t stamp_ns_ = 0;  // the last #time written

    // Line levels as last laid out by the bus taps.
    double sck_ = 0, mosi_ = 0, scl_ = 1, sda_ = 1;

    std::string out_;
};

// Virtual time in whole nanoseconds (the dump's time unit), rounded.
inline std::uint64_t vcd_ns(sim::Ticks t) { return (t * 125 + 3) / 6; }

}  // namespace runner

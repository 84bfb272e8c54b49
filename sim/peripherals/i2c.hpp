// I2C1 of the F0 as a bus master: CR2 drives a transfer of NBYTES bytes with
// START/STOP/AUTOEND/RELOAD; bytes take their bus time from TIMINGR and the
// kernel clock. Targets on the bus see START, bytes and STOP as events.
//
// On the wire: START 1 SCL period, a byte with its ACK 9, STOP 1. TXIS comes
// when TXDR has passed its byte to the shifter and the count wants another;
// a received byte waits (SCL stretched) while RXDR is still full. A NACK, of
// the address or of data, sets NACKF and sends STOP whatever AUTOEND says.
// Clearing PE mid-transfer releases the lines without a STOP condition.
// 10-bit addressing, slave mode, SMBus and time-outs are not modelled.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/core.hpp"
#include "sim/wiretap.hpp"

namespace sim {

// A device on the bus. start() sees every START (or repeated START) with the
// address byte; stop() every STOP condition on the bus.
class I2cTarget {
public:
    virtual bool start(std::uint8_t address7, bool read) = 0;  // true = ACK
    virtual bool write_byte(std::uint8_t b) = 0;               // true = ACK
    virtual std::uint8_t read_byte() = 0;
    virtual void stop() = 0;
    virtual ~I2cTarget() = default;
};

class I2c : public Peripheral {
public:
    static constexpr int irq_line = 23;

    explicit I2c(Context& ctx);

    void attach(I2cTarget* target);  // nullptr: nothing on the bus
    // One entry per address byte sent: t is when its START condition began.
    // The last log_limit entries are kept.
    static constexpr std::size_t log_limit = 4096;
    const std::deque<Board::I2cTransfer>& log() const { return log_; }
    void clear_log() { log_.clear(); }

    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    bool stable(std::uint32_t offset) const override;

    // Bus time of one SCL period at the current TIMINGR and kernel clock.
    Ticks bit_ticks() const;
    // Start of the bus phase on the wire now, or never when the bus waits.
    Ticks wire_busy_since() const;

    // Faults on demand (sim/faults.hpp). refuse_byte(transfer, byte) says
    // whether a byte goes unacknowledged (transfers count STARTs from 1, byte
    // 0 is the address byte); the device never sees a refused byte. From
    // stuck_from on SDA is held low: BUSY stays set and nothing on the bus
    // completes.
    std::function<bool(std::uint64_t transfer, unsigned byte)> refuse_byte;
    Ticks stuck_from = never;

private:
    enum class Phase {
        idle,
        address,    // START and address byte on the wire
        write,      // waiting for TXDR, or a data byte on the wire
        read,       // a data byte on the wire, or waiting for RXDR to be read
        held,       // TC or TCR: SCL held low until software writes CR2
        stopping,   // STOP condition on the wire
    };

    void write_cr1(std::uint32_t v);
    void write_cr2(std::uint32_t v);
    void write_txdr(std::uint8_t v);
    std::uint8_t read_rxdr();
    void start_transfer();
    void address_done();
    void resume_count();    // after a new NBYTES count (reload)
    void load_shifter();
    void byte_sent();
    void byte_received();
    void deliver(std::uint8_t b);
    void count_done();      // NBYTES reached
    void begin_stop();
    void stop_done();
    void reset_logic();
    void fire();
    void update_irq();
    void schedule_bits(unsigned bits);
    std::uint8_t address7() const;
    WireTap::I2cBit wire_bit() const;
    bool refused(unsigned byte) const { return refuse_byte && refuse_byte(transfers_, byte); }

    Context& ctx_;
    I2cTarget* target_ = nullptr;
    std::deque<Board::I2cTransfer> log_;
    Event event_;
    Ticks wire_from_ = 0;  // when the phase on the wire began

    std::uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, timingr_ = 0, timeoutr_ = 0;
    std::uint32_t isr_;  // flags other than BUSY
    std::uint8_t rxdr_ = 0, txdr_ = 0;

    Phase phase_ = Phase::idle;
    bool busy_ = false;
    bool reading_ = false;
    bool byte_on_wire_ = false;
    bool stop_requested_ = false;  // software STOP during a byte: sent after it
    bool rx_stalled_ = false;      // a received byte waits for RXDR to be read
    std::uint8_t shift_ = 0;
    std::uint8_t stalled_byte_ = 0;
    std::uint8_t addr7_ = 0;
    unsigned remaining_ = 0;  // bytes of the current NBYTES count not yet done on the wire
    unsigned to_load_ = 0;    // bytes of the current count not yet written to TXDR
    std::uint64_t transfers_ = 0;  // STARTs since reset
    unsigned byte_index_ = 0;      // of the current transfer, 0 = the address byte
    bool irq_level_ = false;
};

}  // namespace sim

// SPI1 as a master with the F0's 32-bit FIFOs and programmable frame size.
// Frames are clocked out at PCLK / 2^(BR+1); on_byte sees each frame at the
// moment its last bit has left, as the device on MOSI receives it.
//
// Frames written while SPE = 0 wait in the TX FIFO and go out once enabled.
// A mode fault comes only from software NSS (SSM = 1, SSI = 0) with SPE and
// MSTR set. Only two-line mode shifts frames in (MISO unconnected, reads 0);
// CRC and DMA requests are not modelled and are reported as misuse.
#pragma once
#include <cstdint>

#include "hal/regmap.hpp"
#include "sim/core.hpp"

namespace sim {

// A FIFO of at most four frames (the 32-bit FIFOs hold four 8-bit frames).
class FrameFifo {
public:
    bool empty() const { return n_ == 0; }
    std::size_t size() const { return n_; }
    std::uint16_t front() const { return f_[head_]; }
    void push_back(std::uint16_t v) {
        if (n_ < 4) f_[(head_ + n_++) & 3] = v;
    }
    void pop_front() {
        if (n_ == 0) return;
        head_ = (head_ + 1) & 3;
        --n_;
    }

private:
    std::uint16_t f_[4] = {};
    unsigned head_ = 0, n_ = 0;
};

class Spi : public Peripheral {
public:
    static constexpr int irq_line = 25;

    explicit Spi(Context& ctx);

    // A frame as it arrived at the receiver, most significant bit first (with
    // LSBFIRST the bits arrive reversed). Frames over 8 bits arrive as two
    // calls, high byte first.
    Sink<void(std::uint8_t)> on_byte;

    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    bool stable(std::uint32_t offset) const override;
    bool peek_stable(std::uint32_t offset, std::uint32_t& word) const override;
    // SR after the frame ends from `at` on, while they are quiet (see settle()).
    unsigned peek_stable_ahead(std::uint32_t offset, Ticks at, StablePhase* out, unsigned n) const override;

    // A byte or half-word written to DR now, when it is one or two 8-bit
    // frames sent back to back from an idle link with quiet frame ends and
    // nothing else to tell: when each frame ends, and SR after k of them.
    struct QuietFrames {
        unsigned n;
        Ticks start, end[2];
        std::uint32_t sr[3];
    };
    bool plan_quiet_frames(unsigned bytes, QuietFrames& p) const;
    // What that write and the first `ended` frame ends leave, the bytes to
    // on_byte aside (the caller sends them at their times).
    void quiet_frames_at(std::uint32_t value, const QuietFrames& p, unsigned ended);
    // The same once all n of them are over, for frames planned as before:
    // the last began at last_start (the plan's start or first frame end).
    void quiet_frames_over(std::uint32_t value, unsigned n, Ticks last_start) {
        shifting_ = false;
        shift_ = std::uint16_t(n == 2 ? (value >> 8) & 0xFFu : value & 0xFFu);
        frame_start_ = last_start;
        sr_ = sr_value();
    }

    unsigned frame_bits() const;
    Ticks frame_ticks() const;  // one frame on the wire at the current settings
    Ticks bit_ticks() const;    // one bit of it
    bool busy() const;          // BSY
    unsigned tx_frames() const { return unsigned(tx_.size()); }
    // Start of the frame on the wire now, or never when idle.
    Ticks wire_busy_since() const;

    // Fault on demand (sim/faults.hpp): no frame finishes from this time on;
    // the one on the wire stays there and BSY stays set.
    Ticks stall_from = never;

private:
    void write_cr1(std::uint32_t v);
    void write_cr2(std::uint32_t v);
    void write_dr(std::uint32_t v, unsigned bytes);
    std::uint32_t read_dr(unsigned bytes);
    void push_tx(std::uint16_t frame) {
        if (tx_fill() + frame_bytes() > fifo_bytes) [[unlikely]]
            return tx_full(frame);
        tx_.push_back(frame);
    }
    [[gnu::cold, gnu::noinline]] void tx_full(std::uint16_t frame);
    void kick();
    void frame_done();
    void abort_frame(const char* why);
    void report_frame(unsigned out) const;
    bool transmitting() const;
    unsigned frame_bytes() const { return frame_bytes_; }
    void set_cr1(std::uint32_t v);
    unsigned tx_fill() const { return unsigned(tx_.size()) * frame_bytes(); }
    unsigned rx_fill() const { return unsigned(rx_.size()) * frame_bytes(); }
    // The one composition of SR: the plain read (sr_value), the look ahead and
    // the quiet-frame plan all come here, so a change of SR is made here alone.
    // BSY: enabled, with a frame on the wire or one queued that will go out.
    [[gnu::always_inline]] std::uint32_t sr_word(std::size_t rx_frames, std::size_t tx_frames, bool shifting) const {
        namespace r = reg::spi;
        std::uint32_t sr = rx_bits_[rx_frames] | tx_bits_[tx_frames];
        if (modf_) sr |= r::SR_MODF;
        if (ovr_) sr |= r::SR_OVR;
        if ((cr1_ & r::CR1_SPE) && (shifting || (tx_on_ && tx_frames != 0))) sr |= r::SR_BSY;
        return sr;
    }
    // SR of the state now.
    [[gnu::always_inline]] std::uint32_t sr_value() const { return sr_word(rx_.size(), tx_.size(), shifting_); }
    Ticks frame_length() const { return frame_ticks_hz_ == ctx_.pclk_hz ? frame_ticks_ : frame_ticks(); }
    bool sr_stable() const { return (!modf_ || modf_sr_read_) && !(ovr_ && ovr_dr_read_); }
    // After every change of state: SR as a read sees it, and the IRQ line.
    void settle();
    void update_quiet();
    void update_irq();
    void set_cr2(std::uint32_t v);
    static constexpr unsigned fifo_bytes = 4;  // 32 bits each way

    Context& ctx_;
    Event event_;
    std::uint32_t cr1_ = 0, cr2_ = 0, crcpr_;
    std::uint32_t i2scfgr_ = 0, i2spr_ = 0;
    bool modf_ = false, ovr_ = false;
    bool modf_sr_read_ = false;  // MODF clears on an SR read followed by a CR1 write
    bool ovr_dr_read_ = false;   // OVR clears on a DR read followed by an SR read
    FrameFifo tx_, rx_;  // never more than fifo_bytes of frames: push_tx and frame_done check
    bool shifting_ = false;
    std::uint16_t shift_ = 0;
    Ticks frame_start_ = 0;
    bool irq_level_ = false;
    std::uint32_t sr_ = 0;  // SR as a read sees it: sr_value() at the last change of state
    // Worked out from CR1 (set_cr1): transmitting().
    bool tx_on_ = false;
    // Worked out from CR2 (set_cr2): bits and bytes per frame, and the FIFO bits of SR
    // (RXNE and FRLVL, TXE and FTLVL) by the number of frames in each FIFO.
    unsigned frame_bits_ = 8, frame_bytes_ = 1;
    std::uint32_t rx_bits_[5] = {}, tx_bits_[5] = {};
    // frame_ticks() at the settings of the last frame; 0 once CR1, CR2 or PCLK changed.
    Ticks frame_ticks_ = 0;
    std::uint32_t frame_ticks_hz_ = 0;
};

}  // namespace sim

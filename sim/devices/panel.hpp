// An ST7789-class 240x240 TFT panel on SPI1: D/C on PA15, active-low reset on
// PB4. It decodes the commands the firmware uses, writes pixels into its frame
// memory through the address window, and records each timing or protocol rule
// the traffic breaks.
//
// Power-on counts as a reset released at construction (or held, if PB4 reads
// low then). After a reset the pixel format is 18 bit (0x66) until COLMOD;
// pixel data is taken as 16-bit words whatever the format. MADCTL values other
// than 0x00 are recorded but memory is still written in plain raster order.
// The controller addresses 320 rows; rows and columns past 239 are dropped.
//
// As strict as the glass: the picture shows only while Display On is in effect,
// Sleep Out has taken effect (5 ms after it) and reset is released. A byte
// reaches the controller only while PB3 and PB5 carry SPI1 (AF0); it is taken
// only in a mode that changes data on the falling clock edge (modes 0 and 3),
// in 8- or 16-bit frames, with a write clock period of at least 66 ns. A reset
// pulse shorter than the 5 us filter is a glitch and is ignored; one from 5 to
// 10 us resets the panel but is a rule break.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/core.hpp"

namespace sim {

class Panel {
public:
    static constexpr unsigned width = 240, height = 240;
    static constexpr PinId dc_pin{'A', 15};
    static constexpr PinId reset_pin{'B', 4};
    // Timing rules of the controller.
    static constexpr Ticks min_reset_pulse = ticks_per_second / 100'000;  // 10 us
    static constexpr Ticks reset_to_command = 5 * ticks_per_ms;
    static constexpr Ticks reset_to_sleep_out = 120 * ticks_per_ms;
    static constexpr Ticks sleep_out_to_command = 5 * ticks_per_ms;
    static constexpr Ticks reset_glitch_filter = ticks_per_second / 200'000;  // 5 us
    static constexpr unsigned min_write_clock_ns = 66;
    // Frame memory after power-on or any reset: undefined on the part, this
    // fixed value in the model.
    static constexpr std::uint16_t reset_fill = 0x0000;

    explicit Panel(Context& ctx);  // subscribes to pin changes of ctx
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // The link as the panel's pins see it while a byte goes out.
    struct Link {
        bool clock_routed = true;  // PB3 in alternate function 0 (SPI1_SCK)
        bool data_routed = true;   // PB5 in alternate function 0 (SPI1_MOSI)
        bool cpol = false, cpha = false;
        unsigned frame_bits = 8;
        Ticks bit_ticks = 4;  // one bit on the wire (12 MHz)
        bool operator==(const Link&) const = default;
    };
    void on_spi_byte(std::uint8_t b) { on_spi_byte(b, Link{}); }
    void on_spi_byte(std::uint8_t b, const Link& link) {
        on_spi_byte(b, link, 0, ctx_.pin_level ? ctx_.pin_level(dc_pin) : true, reset_is_low());
    }
    // The same with the levels of D/C and of the reset line (low = true) as the pins show them now,
    // for a link the caller keeps: its serial changes whenever the link may have (0: not kept).
    void on_spi_byte(std::uint8_t b, const Link& link, std::uint64_t link_serial, bool dc, bool reset_low);
    // Two such bytes, on the same link and pins, when both are pixel data that
    // go straight to memory write: true, and they are written. False, and
    // nothing happens: the caller sends them one by one.
    bool on_memory_bytes(std::uint8_t b0, std::uint8_t b1, std::uint64_t link_serial, bool dc, bool reset_low) {
        if (!takes_memory_byte(link_serial, dc, reset_low)) return false;
        memory_bytes(b0, b1);
        return true;
    }
    // Two more such bytes, when on_memory_bytes took the last two and nothing
    // has reached the panel since: the link and pins are as they were.
    void memory_bytes(std::uint8_t b0, std::uint8_t b1) {
        if (high_pending_) [[unlikely]] {
            memory_byte(b0);
            memory_byte(b1);
            return;
        }
        pixel_word(std::uint16_t(b0 << 8 | b1));
    }
    // Bytes sent while the pins did not carry SPI1: the panel never saw them.
    std::uint64_t bytes_not_received() const { return bytes_not_received_; }
    // The glass shows the frame memory now.
    bool showing() const;

    PanelView view() const;
    // The traffic record keeps the last traffic_limit bytes (about four
    // full-screen fills), so a long run stays bounded.
    static constexpr std::size_t traffic_limit = std::size_t{1} << 19;
    // The first rule_break_limit breaks are listed, then one closing line.
    static constexpr std::size_t rule_break_limit = 256;
    std::vector<Board::SpiByte> traffic() const;  // oldest first
    void clear_traffic() {
        traffic_.clear();
        traffic_oldest_ = 0;
    }
    void keep_traffic(bool on) { keep_traffic_ = on; }  // on by default
    const std::vector<std::string>& rule_breaks() const { return rule_breaks_; }

    std::uint16_t pixel(unsigned x, unsigned y) const { return frame_[y * width + x]; }
    const std::vector<std::uint16_t>& frame() const { return frame_; }
    std::uint64_t pixels_written() const { return pixels_written_; }  // pixel words received in memory write
    std::uint64_t pixels_dropped() const { return pixels_dropped_; }  // of those, outside the visible 240x240
    std::uint64_t windows() const { return windows_; }                // Memory Write commands
    bool in_reset() const { return reset_held(); }
    bool in_memory_write() const { return ramwr_; }
    std::uint8_t madctl() const { return madctl_; }
    std::uint8_t colmod() const { return colmod_; }

private:
    void reset_state();
    void pin_changed(PinId p, bool level);
    void command(std::uint8_t c);
    void data(std::uint8_t b);
    void finish_command();
    void record(std::uint8_t b, bool dc);
    void apply_parameters();
    // A pixel into the window, in raster order.
    void pixel_word(std::uint16_t px) {
        if ((colmod_ & 0x0F) == 0x05 && xs_ <= xe_ && ys_ <= ye_ && x_ < width && y_ < height) [[likely]] {
            ++pixels_written_;
            frame_[y_ * width + x_] = px;
            next_pixel();
            return;
        }
        odd_pixel_word(px);
    }
    // Raster order within the window, back to its start after the last pixel.
    void next_pixel() {
        if (x_ < xe_) {
            ++x_;
        } else {
            x_ = xs_;
            y_ = y_ < ye_ ? y_ + 1 : ys_;
        }
    }
    // The same with a pixel format or window to report, or off the frame.
    [[gnu::noinline]] void odd_pixel_word(std::uint16_t px);
    // Pixel data on the link accepted last, which the caller keeps: that link was
    // routed and passed its checks, so the byte goes straight to memory write.
    bool takes_memory_byte(std::uint64_t link_serial, bool dc, bool reset_low) const {
        return dc && !reset_low && ramwr_ && link_known_ok_ && link_serial != 0 && link_serial == accepted_serial_ &&
               !keep_traffic_;
    }
    // A byte of memory write: pixels come high byte first.
    void memory_byte(std::uint8_t b) {
        if (!high_pending_) {
            high_ = b;
            high_pending_ = true;
        } else {
            high_pending_ = false;
            pixel_word(std::uint16_t(high_ << 8 | b));
        }
    }
    void rule_break(std::string what);
    bool reset_is_low() const;
    bool reset_held() const;  // low for longer than the glitch filter
    bool link_accepted(std::uint8_t b, const Link& link);
    // The link of the last byte it accepted: the same link passes again.
    Link accepted_link_{};
    std::uint64_t accepted_serial_ = 0;  // of accepted_link_, when the caller keeps it
    bool link_known_ok_ = false;

    Context& ctx_;
    std::shared_ptr<Panel*> self_;  // the pin listener's way back; cleared when the panel goes
    std::vector<std::uint16_t> frame_;
    std::vector<Board::SpiByte> traffic_;  // a ring once full: traffic_oldest_ is its start
    std::size_t traffic_oldest_ = 0;
    bool keep_traffic_ = true;
    std::vector<std::string> rule_breaks_;

    // Reset line and the times the rules count from.
    bool reset_low_ = false;
    Ticks reset_fell_ = 0;
    Ticks released_ = 0;
    bool released_by_software_ = false;
    bool reset_applied_ = true;  // the low level has acted (power-on, or past the filter)
    bool early_command_reported_ = false;
    bool byte_in_reset_reported_ = false;
    bool unrouted_reported_ = false;
    Ticks sleep_out_at_ = 0;
    bool check_after_sleep_out_ = false;

    // Link faults, each reported once until the link is right again.
    bool mode_reported_ = false, rate_reported_ = false, frame_reported_ = false;
    std::uint64_t bytes_not_received_ = 0;

    // Controller state.
    bool sleeping_ = true, on_ = false, inverted_ = false;
    std::uint8_t madctl_ = 0, colmod_ = 0x66;
    std::uint32_t xs_ = 0, xe_ = 0, ys_ = 0, ye_ = 0;

    // Command decoding.
    int cmd_ = -1;           // last command byte, -1 none since reset
    int expected_ = 0;       // parameter bytes it takes; -1 unknown command
    unsigned got_ = 0;
    std::array<std::uint8_t, 16> params_{};
    bool stray_data_reported_ = false;

    // Memory write.
    bool ramwr_ = false;
    bool high_pending_ = false;
    std::uint8_t high_ = 0;
    std::uint32_t x_ = 0, y_ = 0;
    bool empty_window_reported_ = false;
    bool colmod_reported_ = false;
    bool madctl_reported_ = false;

    std::uint64_t pixels_written_ = 0, pixels_dropped_ = 0, windows_ = 0;
};

}  // namespace sim

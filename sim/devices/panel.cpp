/*
 * Models the display controller byte by byte. A byte passes the routing, reset and link checks in
 * on_spi_byte, then goes by its D/C level to command or data; command sets how many parameters
 * data collects, and in a memory write byte pairs become pixels in frame_. pin_changed follows the
 * reset line, whose effect comes at the rising edge or with a byte sent during the low. Timing
 * breaks are recorded as text and the command still takes effect, while a bad link makes the byte
 * be dropped.
 */
#include "sim/devices/panel.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace sim {

namespace {

// Parameter bytes per command; stream = memory write, unknown = not decoded.
constexpr int stream = -2, unknown = -1;

// The result becomes expected_: a positive count makes data collect parameters, 0 makes any data
// byte stray, and the two negative values keep finish_command from checking a count.
int parameter_count(std::uint8_t c) {
    switch (c) {
        case 0x00:  // NOP
        case 0x01:  // software reset
        case 0x10:  // Sleep In
        case 0x11:  // Sleep Out
        case 0x13:  // Normal Display Mode On
        case 0x20:  // Inversion Off
        case 0x21:  // Inversion On
        case 0x28:  // Display Off
        case 0x29:  // Display On
            return 0;
        case 0x2A:  // Column Address Set
        case 0x2B:  // Row Address Set
            return 4;
        case 0x2C: return stream;  // Memory Write
        case 0x36:                 // Memory Data Access Control
        case 0x3A:                 // Interface Pixel Format
            return 1;
        // Vendor tuning: porch, gate, VCOM, VDV/VRH enable, VRH, VDV, frame rate, power, gamma.
        case 0xB2: return 5;
        case 0xB7:
        case 0xBB:
        case 0xC2:
        case 0xC3:
        case 0xC4:
        case 0xC6:
            return 1;
        case 0xD0: return 2;
        case 0xE0:
        case 0xE1:
            return 14;
        default: return unknown;
    }
}

// Text beyond 159 characters is cut off, since vsnprintf keeps the last place for the terminator.
std::string format(const char* fmt, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

double in_ms(Ticks t) { return double(t) / double(ticks_per_ms); }
double in_us(Ticks t) { return double(t) * 1e6 / double(ticks_per_second); }

}  // namespace

// The listener stays in ctx after the panel is destroyed, so it holds a shared pointer to a slot
// instead of the bare this; the destructor empties the slot and later calls do nothing.
Panel::Panel(Context& ctx) : ctx_(ctx), self_(std::make_shared<Panel*>(this)), frame_(width * height, reset_fill) {
    ctx_.on_pin_change.push_back([self = self_](PinId p, bool level) {
        if (*self != nullptr) (*self)->pin_changed(p, level);
    });
    // Power-on counts as a reset; a line already low holds the panel in reset.
    reset_state();
    // reset_applied_ starts out true, so a line low at this point counts as a held reset without
    // waiting for the filter.
    reset_low_ = ctx_.pin_level ? !ctx_.pin_level(reset_pin) : false;
    reset_fell_ = released_ = ctx_.clock.now();
}

Panel::~Panel() { *self_ = nullptr; }

// Restores the controller's registers and picture only. Rule breaks, counters, the traffic record,
// the accepted link and the reset-line times survive, so a caller that ends a reset must set
// released_ itself.
void Panel::reset_state() {
    sleeping_ = true;
    on_ = false;
    inverted_ = false;
    madctl_ = 0;
    colmod_ = 0x66;  // 18 bits per pixel until set
    xs_ = 0, xe_ = width - 1;
    ys_ = 0, ye_ = 319;  // the controller's memory has 320 rows; the panel shows the first 240
    cmd_ = -1;
    expected_ = 0;
    got_ = 0;
    ramwr_ = false;
    high_pending_ = false;
    check_after_sleep_out_ = false;
    early_command_reported_ = false;
    stray_data_reported_ = false;
    colmod_reported_ = false;
    madctl_reported_ = false;
    std::fill(frame_.begin(), frame_.end(), reset_fill);
}

// The closing line brings the list to 257 entries, where neither branch matches, so later breaks
// add nothing.
void Panel::rule_break(std::string what) {
    if (rule_breaks_.size() < rule_break_limit)
        rule_breaks_.push_back(std::move(what));
    else if (rule_breaks_.size() == rule_break_limit)
        rule_breaks_.push_back("Further rule breaks not listed");
}

bool Panel::reset_is_low() const { return ctx_.pin_level ? !ctx_.pin_level(reset_pin) : reset_low_; }

// Works from elapsed time, so a low line becomes a held reset without any event; once the reset
// has acted, the filter time no longer matters.
bool Panel::reset_held() const {
    return reset_low_ && (reset_applied_ || ctx_.clock.now() - reset_fell_ >= reset_glitch_filter);
}

bool Panel::showing() const {
    return on_ && !sleeping_ && !reset_held() && ctx_.clock.now() - sleep_out_at_ >= sleep_out_to_command;
}

void Panel::pin_changed(PinId p, bool level) {
    if (!(p == reset_pin)) return;
    const Ticks now = ctx_.clock.now();
    // Comparing with reset_low_ ignores repeated reports of the same level, which would otherwise
    // restart the pulse timing.
    if (!level && !reset_low_) {
        // The controller acts on the low level only once it outlasts the filter.
        reset_low_ = true;
        reset_fell_ = now;
        reset_applied_ = false;
        byte_in_reset_reported_ = false;
    } else if (level && reset_low_) {
        reset_low_ = false;
        const Ticks pulse = now - reset_fell_;
        // Examples: a 3 us pulse returns here and keeps released_ as it was, 7 us resets and is
        // reported as too short, 12 us resets without a report. If a byte already applied the
        // reset during the low, the state is not cleared a second time.
        if (!reset_applied_ && pulse < reset_glitch_filter) return;  // a glitch: no reset
        if (!reset_applied_) reset_state();
        reset_applied_ = true;
        if (pulse < min_reset_pulse) rule_break(format("Reset pulse %.1f us low (needs 10 us)", in_us(pulse)));
        released_ = now;
        released_by_software_ = false;
        early_command_reported_ = false;
    }
}

// Tests mode, rate and frame size independently, so one byte can report several faults. Each flag
// limits its fault to one report per run of bad bytes and clears when that property is right
// again.
bool Panel::link_accepted(std::uint8_t b, const Link& link) {
    bool ok = true;
    if (link.cpol != link.cpha) {
        // Modes 1 and 2 change data on the rising edge, where the controller samples it.
        if (!mode_reported_)
            rule_break(format("Byte 0x%02X in SPI mode %u (the controller samples on the rising edge: mode 0 or 3)",
                              unsigned(b), unsigned(link.cpol) * 2 + unsigned(link.cpha)));
        mode_reported_ = true;
        ok = false;
    } else {
        mode_reported_ = false;
    }
    // Both sides are multiplied out to compare periods in whole numbers. With 48 million ticks per
    // second, 4 ticks give 4.0e9 against 3.168e9 and pass, while 3 ticks (62.5 ns) give 3.0e9 and
    // fail.
    if (link.bit_ticks * 1'000'000'000ull < Ticks{min_write_clock_ns} * ticks_per_second) {
        if (!rate_reported_)
            rule_break(format("Byte 0x%02X at a %.1f MHz write clock (the controller needs a period of %u ns)",
                              unsigned(b), double(ticks_per_second) / 1e6 / double(link.bit_ticks ? link.bit_ticks : 1),
                              min_write_clock_ns));
        rate_reported_ = true;
        ok = false;
    } else {
        rate_reported_ = false;
    }
    if (link.frame_bits != 8 && link.frame_bits != 16) {
        if (!frame_reported_)
            rule_break(format("Byte 0x%02X in %u-bit SPI frames (the controller takes whole bytes)", unsigned(b),
                              link.frame_bits));
        frame_reported_ = true;
        ok = false;
    } else {
        frame_reported_ = false;
    }
    return ok;
}

std::vector<Board::SpiByte> Panel::traffic() const {
    std::vector<Board::SpiByte> t;
    t.reserve(traffic_.size());
    // Until the ring is full traffic_oldest_ is 0, so this copies everything and the next insert
    // adds nothing.
    t.insert(t.end(), traffic_.begin() + static_cast<std::ptrdiff_t>(traffic_oldest_), traffic_.end());
    t.insert(t.end(), traffic_.begin(), traffic_.begin() + static_cast<std::ptrdiff_t>(traffic_oldest_));
    return t;
}

void Panel::on_spi_byte(std::uint8_t b, const Link& link, std::uint64_t link_serial, bool dc, bool reset_low) {
    // The shortcut skips the checks below, which is sound because it needs the serial of the link
    // accepted last, reset high and the traffic record switched off.
    if (takes_memory_byte(link_serial, dc, reset_low)) [[likely]] {
        memory_byte(b);
        return;
    }
    if (!link.clock_routed || !link.data_routed) {
        // No clock or no data at the panel's pins: it receives nothing.
        ++bytes_not_received_;
        if (!unrouted_reported_)
            ctx_.report_misuse(format("SPI1 byte 0x%02X sent while PB3/PB5 are not in their SPI function (the panel "
                                      "does not see it)",
                                      unsigned(b)));
        unrouted_reported_ = true;
        return;
    }
    unrouted_reported_ = false;
    if (keep_traffic_) record(b, dc);
    // The first byte after the filter time applies the reset, so the state is already cleared
    // while the line is still low. An earlier byte is dropped and reported too, but clears
    // nothing.
    if (reset_low) {
        if (reset_held() && !reset_applied_) {
            reset_state();
            reset_applied_ = true;
        }
        if (!byte_in_reset_reported_)
            rule_break(format("Byte 0x%02X sent while reset is held low", unsigned(b)));
        byte_in_reset_reported_ = true;
        return;
    }
    // The same kept link as the one accepted last passes without a look.
    if (!link_known_ok_ || ((link_serial == 0 || link_serial != accepted_serial_) && !(link == accepted_link_))) {
        // A refusal leaves link_known_ok_ false, which forces a full check of the next byte and
        // closes the shortcut for pixel data.
        link_known_ok_ = link_accepted(b, link);
        if (!link_known_ok_) return;
        accepted_link_ = link;
    }
    // Stored also when the link merely compared equal, so a new serial for an unchanged link opens
    // the shortcut again. A serial of 0 keeps it closed.
    accepted_serial_ = link_serial;
    if (dc)
        data(b);
    else
        command(b);
}

void Panel::record(std::uint8_t b, bool dc) {
    const Board::SpiByte r{b, dc, ctx_.clock.now()};
    if (traffic_.size() < traffic_limit) {
        traffic_.push_back(r);
    } else {
        // Once full, the new byte replaces the oldest and the start moves one place on.
        traffic_[traffic_oldest_] = r;
        traffic_oldest_ = (traffic_oldest_ + 1) % traffic_limit;
    }
}

// Settles the previous command when the next one arrives, so missing parameters or half a pixel
// are reported only then. A reset by the pin clears this state without a report.
void Panel::finish_command() {
    if (expected_ > 0 && got_ < unsigned(expected_))
        rule_break(format("Command 0x%02X got %u of %d parameter bytes", unsigned(cmd_), got_, expected_));
    if (ramwr_ && high_pending_) rule_break("Memory write ended in the middle of a pixel");
    ramwr_ = false;
    high_pending_ = false;
}

void Panel::command(std::uint8_t c) {
    // Must come before cmd_, expected_ and got_ are overwritten, as it reports on their old
    // values.
    finish_command();
    const Ticks now = ctx_.clock.now();
    const char* since = released_by_software_ ? "software reset" : "reset released";
    if (now - released_ < reset_to_command && !early_command_reported_) {
        rule_break(format("Command 0x%02X %.1f ms after %s (needs 5 ms)", unsigned(c), in_ms(now - released_), since));
        early_command_reported_ = true;
    }
    // Only the first command after Sleep Out is tested here; Display On repeats the test in its
    // own case.
    if (check_after_sleep_out_) {
        check_after_sleep_out_ = false;
        if (now - sleep_out_at_ < sleep_out_to_command)
            rule_break(format("Command 0x%02X %.1f ms after Sleep Out (needs 5 ms)", unsigned(c),
                              in_ms(now - sleep_out_at_)));
    }

    cmd_ = c;
    expected_ = parameter_count(c);
    got_ = 0;
    stray_data_reported_ = false;
    switch (c) {
        case 0x01:
            reset_state();
            // reset_state has set cmd_ to -1; restoring it makes a stray byte afterwards report as
            // following 0x01, not as coming before any command.
            cmd_ = c;
            released_ = now;
            released_by_software_ = true;
            break;
        case 0x10: sleeping_ = true; break;
        case 0x11:
            if (now - released_ < reset_to_sleep_out)
                rule_break(format("Sleep Out %.1f ms after %s (needs 120 ms)", in_ms(now - released_), since));
            sleeping_ = false;
            sleep_out_at_ = now;
            check_after_sleep_out_ = true;
            break;
        case 0x20: inverted_ = false; break;
        case 0x21: inverted_ = true; break;
        case 0x28: on_ = false; break;
        case 0x29:
            if (sleeping_)
                rule_break("Display On while the panel sleeps (before Sleep Out)");
            else if (now - sleep_out_at_ < sleep_out_to_command)
                rule_break(format("Display On %.1f ms after Sleep Out (needs 5 ms)", in_ms(now - sleep_out_at_)));
            // Set even after a rule break: showing() still waits for Sleep Out and its delay, so
            // the picture can appear later without a second Display On.
            on_ = true;
            break;
        case 0x2C:
            ramwr_ = true;
            ++windows_;
            // Each Memory Write starts at the window's first pixel. Changing the window alone does
            // not move this position.
            x_ = xs_;
            y_ = ys_;
            empty_window_reported_ = false;
            break;
        default:
            if (expected_ == unknown) rule_break(format("Unknown command 0x%02X", unsigned(c)));
            break;
    }
}

void Panel::data(std::uint8_t b) {
    if (ramwr_) {
        memory_byte(b);
        return;
    }
    if (expected_ == unknown) return;  // already reported with the command
    if (expected_ > 0 && got_ < unsigned(expected_)) {
        // params_ has 16 places and the longest command takes 14, so the index stays in range.
        params_[got_++] = b;
        // Parameters act only once complete; a command cut short changes no register.
        if (got_ == unsigned(expected_)) apply_parameters();
        return;
    }
    if (!stray_data_reported_) {
        if (cmd_ < 0)
            rule_break(format("Data byte 0x%02X before any command", unsigned(b)));
        else
            rule_break(format("Data byte 0x%02X after command 0x%02X, which expects no more", unsigned(b),
                              unsigned(cmd_)));
        stray_data_reported_ = true;
    }
}

void Panel::apply_parameters() {
    // Words arrive high byte first: 0x00 then 0xEF gives 239.
    const auto word = [this](unsigned i) { return std::uint32_t(params_[i]) << 8 | params_[i + 1]; };
    switch (cmd_) {
        case 0x2A: xs_ = word(0), xe_ = word(2); break;
        case 0x2B: ys_ = word(0), ye_ = word(2); break;
        case 0x36:
            madctl_ = params_[0];
            if (madctl_ != 0 && !madctl_reported_) {
                rule_break(format("MADCTL 0x%02X is not modelled (memory is written as with 0x00)", unsigned(madctl_)));
                madctl_reported_ = true;
            }
            break;
        case 0x3A:
            colmod_ = params_[0];
            // Lets a format set again be reported again if pixels follow in the wrong one.
            colmod_reported_ = false;
            break;
        default: break;
    }
}

// The slow path for pixels that pixel_word does not store directly. A wrong pixel format is
// reported, but the word is still stored as it came.
void Panel::odd_pixel_word(std::uint16_t px) {
    ++pixels_written_;
    if ((colmod_ & 0x0F) != 0x05 && !colmod_reported_) {
        rule_break(format("Pixel data without 16-bit pixel format (COLMOD 0x%02X)", unsigned(colmod_)));
        colmod_reported_ = true;
    }
    // The position is left alone here, as a reversed window has no raster order to step through.
    if (xs_ > xe_ || ys_ > ye_) {
        if (!empty_window_reported_)
            rule_break(format("Pixel data into a window that ends before it starts (columns %u..%u, rows %u..%u)",
                              unsigned(xs_), unsigned(xe_), unsigned(ys_), unsigned(ye_)));
        empty_window_reported_ = true;
        ++pixels_dropped_;
        return;
    }
    if (x_ < width && y_ < height)
        frame_[y_ * width + x_] = px;
    else
        ++pixels_dropped_;
    // Steps on after a dropped pixel too, so the visible part stays aligned: with columns 230 to
    // 249, the last 10 of each 20 pixels are dropped and the next row starts at 230 again.
    next_pixel();
}

PanelView Panel::view() const {
    PanelView v;
    // A reset held past the filter has acted, whether or not a byte came since.
    const bool reset = reset_held();
    v.on = on_ && !reset;
    v.inverted = inverted_ && !reset;
    v.sleeping = sleeping_ || reset;
    v.showing = showing();
    v.rule_breaks = rule_breaks_;
    // Points into the live frame memory: it shows later writes and is valid only as long as the
    // panel exists.
    v.frame = frame_.data();
    return v;
}

}  // namespace sim

/*
 * Answers bus transfers from a 256-byte array and models the write cycle as a time during which
 * start refuses. A write transfer takes the cell address first and then queues data in pending_;
 * stop moves the queue into mem_ and starts the cycle. power_cut uses the cells remembered in
 * programming_ to spoil a cycle still running.
 */
#include "sim/devices/eeprom.hpp"

namespace sim {

Eeprom::Eeprom(Context& ctx, const std::array<std::uint8_t, 256>& initial) : ctx_(ctx), mem_(initial) {}

bool Eeprom::busy() const { return ctx_.clock.now() < busy_until_; }

bool Eeprom::start(std::uint8_t address7, bool read) {
    // Any START ends what came before; data without a STOP is never written.
    pending_.clear();
    state_ = State::idle;
    if (address7 != bus_address || busy() || dead_) return false;
    state_ = read ? State::reading : State::want_address;
    return true;
}

bool Eeprom::write_byte(std::uint8_t b) {
    switch (state_) {
        case State::want_address:
            pointer_ = b;
            state_ = State::writing;
            return true;
        case State::writing:
            // Example with 8-byte pages: after cell 0x0F the pointer becomes 0x08, not 0x10.
            pending_.emplace_back(pointer_, b);
            // The address counter rolls over within the page on writes.
            pointer_ = std::uint8_t((pointer_ & ~(page_size - 1)) | ((pointer_ + 1) & (page_size - 1)));
            return true;
        default:
            return false;
    }
}

std::uint8_t Eeprom::read_byte() {
    if (state_ != State::reading) return 0xFF;  // not driving SDA
    const std::uint8_t b = mem_[pointer_];
    pointer_ = std::uint8_t(pointer_ + 1);  // sequential reads run on through all 256 bytes
    return b;
}

void Eeprom::stop() {
    // A transfer with just the address byte starts no cycle but leaves pointer_ set, so a
    // following read begins there.
    if (state_ == State::writing && !pending_.empty()) {
        programming_.clear();
        // Copied first so that a cell queued twice reports its value from before the cycle as old
        // both times.
        const std::array<std::uint8_t, 256> before = mem_;
        for (const auto& [cell, value] : pending_) {
            programming_.push_back(Torn{cell, before[cell], value, value});
            mem_[cell] = value;
        }
        busy_until_ = ctx_.clock.now() + write_cycle;
        ++write_cycles_;
        if (on_write_cycle) on_write_cycle(write_cycles_);
    }
    pending_.clear();
    state_ = State::idle;
}

std::vector<Eeprom::Torn> Eeprom::power_cut(const std::function<std::uint8_t(std::uint8_t, std::uint8_t)>& mix) {
    std::vector<Torn> torn;
    if (!dead_ && busy()) {
        for (Torn t : programming_) {
            t.left = mix(t.old_value, t.new_value);
            mem_[t.cell] = t.left;
            torn.push_back(t);
        }
    }
    // Set even outside a write cycle, where the returned list is empty; start refuses from here
    // on.
    dead_ = true;
    pending_.clear();
    state_ = State::idle;
    return torn;
}

}  // namespace sim

// What the emulated core needs of the board: register accesses, the clock and
// the exception state, each a direct call into sim::Board.
#pragma once
#include <cstdint>
#include <limits>

#include "emu/core.hpp"
#include "sim/board.hpp"

namespace emu {

class BoardMachine {
public:
    explicit BoardMachine(sim::Board& board) : b_(board) {}
    std::uint32_t read(std::uint32_t addr, unsigned bytes) {
        forget();
        return b_.read(addr, bytes);
    }
    void write(std::uint32_t addr, std::uint32_t value, unsigned bytes) {
        forget();
        b_.write(addr, value, bytes);
    }
    bool maps(std::uint32_t addr) const { return b_.maps(addr); }
    std::uint32_t peek(std::uint32_t addr) const { return b_.peek(addr); }
    // When a read of addr, `pend` core cycles of `per_cycle` ticks after the
    // last call that ran events, has no side effects and sees a value only an
    // event or a write changes: the register word at addr & ~3. No event but
    // quiet ones may fall due before the read.
    // A poll reads the same status register again and again between two
    // events: its word is kept until the board next changes (any call below
    // that can change it forgets it), or until a quiet event changes it.
    bool peek_if_stable(std::uint32_t addr, unsigned bytes, std::uint32_t& word, std::uint64_t pend,
                        sim::Ticks per_cycle) const {
        unsigned i = kept_.slot(addr, bytes);
        if (i != KeptWords::size) {
            if (const unsigned p = kept_.phase(i, pend); p != KeptWords::phases) {
                word = kept_.word[i][p];
                return true;
            }
        }
        const sim::Ticks now = b_.now();
        sim::StablePhase ahead[KeptWords::phases];
        const unsigned n = b_.peek_stable_ahead(addr, bytes, now + pend * per_cycle, ahead, KeptWords::phases);
        if (n == 0) return false;
        if (i == KeptWords::size) i = kept_.n < KeptWords::size ? kept_.n++ : 0;
        kept_.addr[i] = addr;
        kept_.bytes[i] = static_cast<std::uint8_t>(bytes);
        constexpr sim::Ticks never = std::numeric_limits<sim::Ticks>::max();
        // A read at pend sees phase p while now + pend * per_cycle < its until;
        // past the phases given, nothing is kept.
        for (unsigned p = 0; p < KeptWords::phases; ++p) {
            kept_.word[i][p] = ahead[p < n ? p : 0].word;
            std::uint64_t u = 0;
            if (p < n) {
                const sim::Ticks t = ahead[p].until;
                u = t == never ? ~std::uint64_t{0} : per_cycle == 1 ? t - now : (t - now + per_cycle - 1) / per_cycle;
            }
            kept_.until[i][p] = u;
        }
        word = ahead[0].word;
        return true;
    }
    // The board may have changed without this machine's calls (between runs).
    void forget() { kept_.n = 0; }
    const KeptWords& kept() const { return kept_; }
    void set_memory_port(sim::MemoryPort* port) {
        forget();
        b_.set_memory_port(port);
    }
    sim::Ticks now() const { return b_.now(); }
    std::uint32_t core_hz() const { return b_.core_hz(); }
    void cpu_cycles(std::uint64_t cycles) {
        forget();
        b_.cpu_cycles(cycles);
    }
    sim::Ticks next_event() const { return b_.next_event(); }
    sim::Ticks next_loud_event() const { return b_.next_loud_event(); }
    void idle_until(sim::Ticks t) {
        forget();
        b_.idle_until(t);
    }
    unsigned flash_latency() const { return b_.peek(0x40022000) & 7; }
    bool powered() const { return b_.powered(); }
    int pending_exception(bool primask) const { return b_.pending_exception(primask); }
    void exception_entered(int exception) {
        forget();
        b_.exception_entered(exception);
    }
    void exception_returned(int exception) {
        forget();
        b_.exception_returned(exception);
    }

private:
    sim::Board& b_;
    mutable KeptWords kept_;
};

}  // namespace emu

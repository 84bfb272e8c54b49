// Fast-forward of polling loops on the emulated core.
//
// A loop made only of pure blocks (loads, register operations, branches: see
// BlockCost::pure) that reads only stable registers (Machine::read_is_stable)
// and memory changes nothing but registers. When one pass of it brings the
// registers it writes back to the values they had at the loop's head, and no
// event fell due, no write and no exception happened meanwhile, every further
// pass is the same pass again until the next event: its cycles can be counted
// instead of run. Whole passes are skipped, and only as many as end before the
// next event, so the event, the loop's exit and every interrupt come at the
// cycle that running the loop would give.
#pragma once
#include <cstdint>

struct uc_struct;

namespace emu {

// What a block remembers as a loop head between attempts.
struct LoopHead {
    std::uint16_t mask = 0;    // registers the loop wrote last time
    std::uint16_t period = 0;  // cycles of one pass last time (0: not yet known)
    std::uint8_t fails = 0;    // attempts in a row that found no fixed point
    std::uint8_t wait = 0;     // after many fails: attempts left out
};

class FastForward {
public:
    void attach(uc_struct* uc) { uc_ = uc; }

    bool enabled = true;

    // An attempt is running: every block, read and write must be reported.
    bool watching() const { return active_; }

    // At the entry of a pure block entered from a pure block at or above it (a
    // backward branch), or of any block while watching. now: the core's cycle
    // count; horizon(): the cycle count at which the next event or the end of
    // the run falls due. Returns the cycles skipped (add them to the count).
    template <typename Horizon>
    std::uint64_t at_block(std::uint32_t addr, bool pure, std::uint16_t writes, LoopHead& head, std::uint64_t now,
                           Horizon&& horizon) {
        if (active_) {
            if (!pure) {
                active_ = false;
                return 0;
            }
            if (addr != head_) {
                seen_ |= writes;
                return 0;
            }
            active_ = false;
            if (const std::uint64_t skipped = confirm(head, now)) return skipped;
        }
        if (!pure) return 0;
        if (head.fails >= 8 && ++head.wait != 0) return 0;  // mostly left alone after repeated misses
        const std::uint64_t limit = horizon();
        const std::uint64_t need = head.period ? 3u * head.period : 24u;
        if (limit <= now || limit - now < need) return 0;
        start(addr, writes, head, now, limit);
        return 0;
    }

    // A write, a read that is not stable, an exception entry or return.
    void disturb() { active_ = false; }

    std::uint64_t skipped_cycles() const { return skipped_cycles_; }
    std::uint64_t skipped_passes() const { return skipped_passes_; }

private:
    static constexpr int max_regs = 16;
    void start(std::uint32_t addr, std::uint16_t writes, LoopHead& head, std::uint64_t now, std::uint64_t limit);
    std::uint64_t confirm(LoopHead& head, std::uint64_t now);
    int read_regs(std::uint16_t mask, std::uint32_t* out) const;

    uc_struct* uc_ = nullptr;
    bool active_ = false;
    std::uint32_t head_ = 0;
    std::uint16_t mask_ = 0, seen_ = 0;
    std::uint64_t start_ = 0, limit_ = 0;
    std::uint32_t saved_[max_regs] = {};
    std::uint64_t skipped_cycles_ = 0, skipped_passes_ = 0;
};

}  // namespace emu

#include "emu/fast_forward.hpp"

namespace emu {

namespace {

// Register of mask bit n: r0..r12, SP, LR, and the flags at bit 15.
constexpr Reg reg_id[16] = {Reg::r0, Reg::r1, Reg::r2,  Reg::r3,  Reg::r4,  Reg::r5, Reg::r6, Reg::r7,
                            Reg::r8, Reg::r9, Reg::r10, Reg::r11, Reg::r12, Reg::sp, Reg::lr, Reg::apsr};
constexpr unsigned max_blocks = 16;       // blocks in one pass
constexpr std::uint64_t max_run = 4096;  // passes interpreted in one go (a fixed point counts the rest)

std::uint32_t* slot(ThumbState& s, int r) { return r == 15 ? &s.nzcv : &s.r[r]; }

// Nothing the loop reads changes during the passes (no stores, no event):
// each address is asked for once.
class Memo final : public LoopMemory {
public:
    explicit Memo(LoopMemory& m) : m_(m) {}
    bool load(std::uint32_t addr, unsigned bytes, std::uint32_t& value) override {
        for (unsigned i = 0; i < n_; ++i) {
            if (addr_[i] == addr && bytes_[i] == bytes) {
                value = value_[i];
                return true;
            }
        }
        if (!m_.load(addr, bytes, value)) return false;
        if (n_ < size) {
            addr_[n_] = addr;
            bytes_[n_] = bytes;
            value_[n_] = value;
            ++n_;
        }
        return true;
    }

private:
    static constexpr unsigned size = 8;
    LoopMemory& m_;
    std::uint32_t addr_[size] = {}, value_[size] = {};
    unsigned bytes_[size] = {};
    unsigned n_ = 0;
};

}  // namespace

std::uint64_t FastForward::at_head(std::uint32_t addr, LoopHead& head, std::uint64_t now, std::uint64_t limit) {
    if (head.fails >= 8 && ++head.wait != 0) return 0;  // mostly left alone after repeated misses
    if (limit <= now || limit - now < need(head)) return 0;
    const std::uint64_t room = limit - now;
    const std::uint16_t mask = head.mask ? head.mask : 0xFFFF;

    Reg ids[16];
    std::uint32_t vals[16];
    unsigned n = 0;
    ThumbState start;
    for (int r = 0; r < 16; ++r)
        if (mask & (1u << r)) ids[n++] = reg_id[r];
    core_->read_regs(ids, vals, n);
    for (unsigned i = 0, r = 0; r < 16; ++r)
        if (mask & (1u << r)) *slot(start, static_cast<int>(r)) = vals[i++];

    Memo memory(*env_);
    ThumbState s = start;
    std::uint64_t run = 0, passes = 0, period = 0;
    std::uint16_t used_all = 0;
    for (;;) {
        // A pass as long as the last one would reach the event: the core's.
        if (head.period && room - run <= head.period) break;
        ThumbState t = s;
        std::uint32_t pc = addr;
        std::uint64_t c = 0;
        unsigned blocks = 0;
        bool whole = true;
        do {
            const BlockView b = env_->view(pc);
            if (blocks++ >= max_blocks || b.size == 0 || !b.pure || b.code == nullptr) {
                whole = false;
                break;
            }
            const std::uint16_t used = b.code->used;
            used_all |= used;
            std::uint32_t next = 0;
            if ((used & ~mask) || !run_decoded(*b.code, t, memory, next)) {
                whole = false;
                break;
            }
            c += b.cycles + (b.cond && next != pc + b.size ? b.taken : 0);
            pc = next;
        } while (pc != addr);
        // A pass that leaves the loop or reaches the event is the core's.
        if (!whole || c == 0 || c >= room - run) break;
        run += c;
        ++passes;
        period = c;
        if (t == s) {
            // Back where it started: every pass up to the event is this one.
            const std::uint64_t more = (room - 1 - run) / c;
            run += more * c;
            passes += more;
            break;
        }
        s = t;
        if (passes >= max_run) break;
    }
    if (used_all & ~mask) head.mask = static_cast<std::uint16_t>(mask | used_all);
    if (passes == 0) {
        if (head.fails < 255) ++head.fails;
        return 0;
    }
    if (!head.mask) head.mask = static_cast<std::uint16_t>(used_all | 0x8000);
    head.fails = 0;
    head.period = static_cast<std::uint16_t>(period < 0xFFFF ? period : 0xFFFF);

    // Registers as the passes left them.
    n = 0;
    for (int r = 0; r < 16; ++r) {
        if (!(mask & (1u << r)) || *slot(s, r) == *slot(start, r)) continue;
        ids[n] = reg_id[r];
        vals[n] = *slot(s, r);
        ++n;
    }
    if (n) core_->write_regs(ids, vals, n);
    skipped_passes_ += passes;
    skipped_cycles_ += run;
    return run;
}

}  // namespace emu

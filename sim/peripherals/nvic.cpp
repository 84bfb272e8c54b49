/*
 * Decides which exception should run next and shows that state through the NVIC and SCB registers.
 * Devices drive interrupt lines through set_line, which latches pending bits, while register
 * writes change enables, pending bits and priorities. A caller asks pending_exception what to
 * take, then has to report exception_entered and later exception_returned, because the execution
 * priority is computed from the stack those two maintain. Scb stores only SCR itself; for
 * priorities and pending system exceptions it works on the Nvic passed to it.
 */
#include "sim/peripherals/nvic.hpp"

#include "hal/regmap.hpp"

namespace sim {
namespace n = reg::nvic;

namespace {
constexpr int irq_of(int exception) { return exception - reg::exc::irq0; }
}

// Each source owns one bit of the line's word, so devices sharing an interrupt cannot release it
// for one another. The source number must be below 32 for the shift. Releasing the line leaves a
// pending bit that is already latched.
void Nvic::set_line(int irq, unsigned source, bool asserted) {
    if (irq < 0 || irq >= 32) return;
    const unsigned i = static_cast<unsigned>(irq);
    const bool was = line_src_[i] != 0;
    if (asserted)
        line_src_[i] |= 1u << source;
    else
        line_src_[i] &= ~(1u << source);
    // Only the step from no source to some source pends. If source 0 holds the line and source 1
    // joins, nothing new is latched.
    if (!was && line_src_[i] != 0) pending_ |= 1u << i;
}

// Four priorities share a word: IRQ 5 is in word 1, shifted down by 8. The caller must keep irq
// within 0..31, as there is no check here.
std::uint8_t Nvic::irq_priority_byte(int irq) const {
    const unsigned i = static_cast<unsigned>(irq);
    return static_cast<std::uint8_t>(ipr_[i / 4] >> (8 * (i % 4)));
}

// Lower values are more urgent. The two priority bits sit at the top of their byte, so an IRQ byte
// of 0x80 gives 2.
int Nvic::priority(int e) const {
    if (e == reg::exc::NMI) return -2;
    if (e == reg::exc::HardFault) return -1;
    if (e == reg::exc::SVCall) return static_cast<int>(shpr2 >> 30);
    if (e == reg::exc::PendSV) return static_cast<int>((shpr3 >> 22) & 3u);
    if (e == reg::exc::SysTick) return static_cast<int>(shpr3 >> 30);
    if (e >= reg::exc::irq0 && e < reg::exc::irq0 + 32) return irq_priority_byte(irq_of(e)) >> 6;
    return 0;
}

bool Nvic::is_active(int e) const {
    for (unsigned k = 0; k < depth_; ++k)
        if (stack_[k] == e) return true;
    return false;
}

// For an interrupt this means pending and enabled; a disabled one keeps its pending bit and counts
// again once enabled. HardFault and SVCall have no pending flag in this class, so they yield
// false.
bool Nvic::exception_pending(int e) const {
    if (e == reg::exc::NMI) return nmi_pending_;
    if (e == reg::exc::PendSV) return pendsv_pending_;
    if (e == reg::exc::SysTick) return systick_pending_;
    if (e >= reg::exc::irq0 && e < reg::exc::irq0 + 32) {
        const std::uint32_t bit = 1u << irq_of(e);
        return (pending_ & enabled_ & bit) != 0;
    }
    return false;
}

// Most urgent pending exception: lowest priority value, then lowest number.
int Nvic::highest_pending() const {
    // Exception 0 stands for none, and 1000 lies above any real priority, so the first pending
    // candidate is accepted.
    int best = 0, best_prio = 1000;
    auto consider = [&](int e) {
        if (!exception_pending(e)) return;
        const int p = priority(e);
        // The strict comparison keeps the earlier candidate on a tie, so the calls below must stay
        // in ascending exception number.
        if (p < best_prio) {
            best = e;
            best_prio = p;
        }
    };
    consider(reg::exc::NMI);
    consider(reg::exc::PendSV);
    consider(reg::exc::SysTick);
    std::uint32_t cand = pending_ & enabled_;
    // Visits the set bits from the lowest up: with bits 1 and 3 set, IRQ 1 is considered first,
    // then IRQ 3.
    while (cand != 0) {
        const int i = __builtin_ctz(cand);
        cand &= cand - 1;
        consider(reg::exc::irq0 + i);
    }
    return best;
}

// Takes the most urgent of all active exceptions, not just the newest. Priorities are looked up
// afresh, so rewriting the priority of a running handler counts at once. With nothing active, 256
// lets any exception in.
int Nvic::execution_priority() const {
    int p = 256;
    for (unsigned k = 0; k < depth_; ++k) {
        const int q = priority(stack_[k]);
        if (q < p) p = q;
    }
    return p;
}

// PRIMASK lowers the limit to 0, which priorities 0 to 3 fail to beat while NMI at -2 still
// passes. Without it, a handler running at 2 yields to a pending 1 but not to another 2.
int Nvic::preempting(bool primask) const {
    const int e = highest_pending();
    if (e == 0) return 0;
    int limit = execution_priority();
    if (primask && limit > 0) limit = 0;
    // Only a strictly more urgent exception pre-empts.
    return priority(e) < limit ? e : 0;
}

// Pending is cleared on entry rather than on return, so a request arriving while the handler runs
// is latched for another run.
void Nvic::exception_entered(int e) {
    if (e == reg::exc::NMI) nmi_pending_ = false;
    else if (e == reg::exc::PendSV) pendsv_pending_ = false;
    else if (e == reg::exc::SysTick) systick_pending_ = false;
    else if (e >= reg::exc::irq0 && e < reg::exc::irq0 + 32) {
        pending_ &= ~(1u << irq_of(e));
        active_ |= 1u << irq_of(e);
    }
    if (depth_ < stack_.size()) stack_[depth_++] = e;
}

// Searches from the newest entry and closes the gap, so an exception need not be on top: returning
// 20 from {16, 20, 2} leaves {16, 2}.
void Nvic::exception_returned(int e) {
    for (unsigned k = depth_; k-- > 0;) {
        if (stack_[k] == e) {
            for (unsigned j = k; j + 1 < depth_; ++j) stack_[j] = stack_[j + 1];
            --depth_;
            break;
        }
    }
    if (e >= reg::exc::irq0 && e < reg::exc::irq0 + 32) {
        const unsigned i = static_cast<unsigned>(irq_of(e));
        active_ &= ~(1u << i);
        // A line still asserted at return pends again.
        if (line_src_[i] != 0) pending_ |= 1u << i;
    }
}

// The set and clear registers of a pair are two views of one word, so both read back the same
// bits.
std::uint32_t Nvic::peek(std::uint32_t offset) const {
    if (offset == n::ISER || offset == n::ICER) return enabled_;
    if (offset == n::ISPR || offset == n::ICPR) return pending_;
    if (offset >= n::IPR0 && offset < n::IPR0 + 32) return ipr_[(offset - n::IPR0) / 4];
    return 0;
}

std::uint32_t Nvic::read(std::uint32_t offset, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    const bool known = l.word == n::ISER || l.word == n::ICER || l.word == n::ISPR || l.word == n::ICPR ||
                       (l.word >= n::IPR0 && l.word < n::IPR0 + 32);
    if (!known) {
        ctx_.report_misuse("NVIC: access to unknown register");
        return 0;
    }
    return (peek(l.word) & l.mask) >> l.shift;
}

void Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    // Bytes outside the access become zero here, so a byte write to a set or clear register leaves
    // the other interrupts alone.
    const std::uint32_t v = (value << l.shift) & l.mask;
    switch (l.word) {
        case n::ISER: enabled_ |= v; return;
        case n::ICER: enabled_ &= ~v; return;
        case n::ISPR: pending_ |= v; return;
        case n::ICPR:
            // An asserted level line is sampled again at once.
            pending_ &= ~v;
            // Active interrupts are skipped because exception_returned pends them again if their
            // line is still asserted.
            for (unsigned i = 0; i < 32; ++i)
                if (((v >> i) & 1u) && line_src_[i] != 0 && !((active_ >> i) & 1u)) pending_ |= 1u << i;
            return;
        default: break;
    }
    if (l.word >= n::IPR0 && l.word < n::IPR0 + 32) {
        // Only the top two bits of each byte are kept, so writing 0xFF reads back as 0xC0. The
        // merge preserves the neighbouring priorities on a byte write.
        ipr_[(l.word - n::IPR0) / 4] = merge(ipr_[(l.word - n::IPR0) / 4], value, l) & 0xC0C0'C0C0u;
        return;
    }
    ctx_.report_misuse("NVIC: write to unknown register");
}

// ---------------------------------------------------------------- SCB
namespace sc = reg::scb;

std::uint32_t Scb::peek(std::uint32_t offset) const {
    switch (offset) {
        case sc::CPUID: return sc::CPUID_value;
        case sc::ICSR: {
            std::uint32_t v = static_cast<std::uint32_t>(nvic_.active_exception()) & 0x3Fu;
            // This number ignores PRIMASK and the running priority, so it can name an exception
            // that cannot be taken yet.
            v |= (static_cast<std::uint32_t>(nvic_.highest_pending()) & 0x3Fu) << 12;
            // Interrupts that are pending but disabled count here, though highest_pending passes
            // over them.
            if (nvic_.pending_irqs() != 0) v |= sc::ICSR_ISRPENDING;
            if (nvic_.systick_pending()) v |= sc::ICSR_PENDSTSET;
            if (nvic_.pendsv_pending()) v |= sc::ICSR_PENDSVSET;
            if (nvic_.nmi_pending()) v |= sc::ICSR_NMIPENDSET;
            return v;
        }
        case sc::AIRCR: return sc::AIRCR_read;
        case sc::SCR: return scr_;
        case sc::CCR: return sc::CCR_value;
        case sc::SHPR2: return nvic_.shpr2;
        case sc::SHPR3: return nvic_.shpr3;
        default: return 0;
    }
}

std::uint32_t Scb::read(std::uint32_t offset, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    if (l.word > sc::SHPR3 || l.word == 0x08 || l.word == 0x18) {
        ctx_.report_misuse("SCB: access to unknown register");
        return 0;
    }
    return (peek(l.word) & l.mask) >> l.shift;
}

void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    const std::uint32_t v = (value << l.shift) & l.mask;
    switch (l.word) {
        case sc::CPUID: return;
        case sc::ICSR:
            // Zero bits change nothing. The set bits are handled before the clear bits, so writing
            // both for PendSV or SysTick ends with it cleared.
            if (v & sc::ICSR_NMIPENDSET) nvic_.pend_nmi();
            if (v & sc::ICSR_PENDSVSET) nvic_.set_pendsv(true);
            if (v & sc::ICSR_PENDSVCLR) nvic_.set_pendsv(false);
            if (v & sc::ICSR_PENDSTSET) nvic_.pend_systick();
            if (v & sc::ICSR_PENDSTCLR) nvic_.clear_systick();
            return;
        case sc::AIRCR:
            // The key has to arrive in the same access: a 16-bit write to the low half has zeros
            // in the upper half and is refused.
            if ((v >> 16) != 0x05FAu) {
                ctx_.report_misuse("SCB: AIRCR write without VECTKEY");
                return;
            }
            if (v & reg::bit(2)) ctx_.report_misuse("SCB: system reset requested (not modelled)");
            return;
        case sc::SCR: scr_ = merge(scr_, value, l) & (reg::bit(1) | reg::bit(2) | reg::bit(4)); return;
        case sc::CCR: return;  // fixed on ARMv6-M
        case sc::SHPR2: nvic_.shpr2 = merge(nvic_.shpr2, value, l) & 0xC000'0000u; return;
        case sc::SHPR3: nvic_.shpr3 = merge(nvic_.shpr3, value, l) & 0xC0C0'0000u; return;
        default: ctx_.report_misuse("SCB: write to unknown register"); return;
    }
}

}  // namespace sim

// NVIC of the Cortex-M0 and the exception state it shares with the SCB:
// enables, pending and active bits, 2-bit priorities, level-sensitive lines.
#pragma once
#include <array>
#include <cstdint>

#include "sim/core.hpp"

namespace sim {

class Nvic final : public Peripheral {
public:
    explicit Nvic(Context& ctx) : ctx_(ctx) {}
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;

    // An interrupt source drives its line; the line is asserted while any of
    // its sources asserts it. A rising line pends the interrupt.
    void set_line(int irq, unsigned source, bool asserted);
    bool line(int irq) const { return line_src_[static_cast<unsigned>(irq)] != 0; }

    // System exceptions pended by SysTick and the SCB.
    void pend_systick() { systick_pending_ = true; }
    bool systick_pending() const { return systick_pending_; }
    void clear_systick() { systick_pending_ = false; }
    void set_pendsv(bool p) { pendsv_pending_ = p; }
    bool pendsv_pending() const { return pendsv_pending_; }
    void pend_nmi() { nmi_pending_ = true; }
    bool nmi_pending() const { return nmi_pending_; }

    // Priorities as stored (bits 7:6 of each byte).
    std::uint8_t irq_priority_byte(int irq) const;
    std::uint32_t shpr2 = 0, shpr3 = 0;
    int priority(int exception) const;  // NMI -2, HardFault -1, else 0..3

    // Asked after every register access on both runners: most of the time nothing is pending.
    int pending_exception(bool primask) const {
        if (!nmi_pending_ && !pendsv_pending_ && !systick_pending_ && (pending_ & enabled_) == 0) return 0;
        return preempting(primask);
    }
    int highest_pending() const;  // regardless of the execution priority; 0 if none
    void exception_entered(int exception);
    void exception_returned(int exception);
    int active_exception() const { return depth_ == 0 ? 0 : stack_[depth_ - 1]; }
    int execution_priority() const;
    bool is_active(int exception) const;
    std::uint32_t enabled() const { return enabled_; }
    std::uint32_t pending_irqs() const { return pending_; }

private:
    bool exception_pending(int e) const;
    int preempting(bool primask) const;

    Context& ctx_;
    std::uint32_t enabled_ = 0, pending_ = 0, active_ = 0;
    std::array<std::uint32_t, 8> ipr_{};
    std::array<std::uint32_t, 32> line_src_{};
    bool systick_pending_ = false, pendsv_pending_ = false, nmi_pending_ = false;
    std::array<int, 48> stack_{};
    unsigned depth_ = 0;
};

// SCB: CPUID, ICSR, AIRCR, SCR, CCR, SHPR2/3.
class Scb final : public Peripheral {
public:
    Scb(Context& ctx, Nvic& nvic) : ctx_(ctx), nvic_(nvic) {}
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;

private:
    Context& ctx_;
    Nvic& nvic_;
    std::uint32_t scr_ = 0;
};

}  // namespace sim

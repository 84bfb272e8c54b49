// Inside the board: its blocks at their bus addresses, the models and devices,
// and what the board keeps between calls. For sim/board.cpp and
// sim/transfer_step.cpp alone.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.hpp"
#include "hal/regmap.hpp"
#include "sim/core.hpp"
#include "sim/debug_ids.hpp"
#include "sim/devices/buttons.hpp"
#include "sim/devices/eeprom.hpp"
#include "sim/devices/panel.hpp"
#include "sim/devices/probes.hpp"
#include "sim/fault_injector.hpp"
#include "sim/peripherals/dac.hpp"
#include "sim/peripherals/dac_stream.hpp"
#include "sim/peripherals/dma.hpp"
#include "sim/peripherals/flash.hpp"
#include "sim/peripherals/gpio.hpp"
#include "sim/peripherals/i2c.hpp"
#include "sim/peripherals/nvic.hpp"
#include "sim/peripherals/rcc.hpp"
#include "sim/peripherals/spi.hpp"
#include "sim/peripherals/systick.hpp"
#include "sim/peripherals/tim.hpp"
#include "sim/transfer_step.hpp"
#include "sim/wiretap.hpp"

namespace sim {

namespace board_parts {

// Blocks whose registers only hold values for this board (SYSCFG, PWR).
class PlainRegs final : public Peripheral {
public:
    PlainRegs(Context& ctx, const char* name, std::uint32_t words) : ctx_(ctx), name_(name), regs_(words, 0) {}
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override {
        const Lane l = lane_of(offset, bytes);
        if (l.word / 4 >= regs_.size()) {
            ctx_.report_misuse(std::string(name_) + ": access to unknown register");
            return 0;
        }
        return (regs_[l.word / 4] & l.mask) >> l.shift;
    }
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override {
        const Lane l = lane_of(offset, bytes);
        if (l.word / 4 >= regs_.size()) {
            ctx_.report_misuse(std::string(name_) + ": write to unknown register");
            return;
        }
        regs_[l.word / 4] = merge(regs_[l.word / 4], value, l);
    }
    std::uint32_t peek(std::uint32_t offset) const override {
        return offset / 4 < regs_.size() ? regs_[offset / 4] : 0;
    }

private:
    Context& ctx_;
    const char* name_;
    std::vector<std::uint32_t> regs_;
};

// Host run: firmware buffers under synthetic addresses in SRAM space.
class HostMemory final : public MemoryPort {
public:
    HostMemory() : MemoryPort(true) {}
    std::uint32_t map(const void* p, std::uint32_t bytes) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        for (const Region& r : regions_)
            if (b >= r.host && b + bytes <= r.host + r.bytes) return r.addr + static_cast<std::uint32_t>(b - r.host);
        const std::uint32_t addr = next_;
        regions_.push_back(Region{b, bytes, addr});
        next_ += (bytes + 7u) & ~7u;
        if (bytes == 0) next_ += 8;
        return addr;
    }
    bool read(std::uint32_t addr, unsigned bytes, std::uint32_t& value) override {
        // The DMA walks one buffer: the region of the last hit is tried first.
        // Regions never overlap, so any hit is the one the full search finds.
        if (last_ < regions_.size() && inside(regions_[last_], addr, bytes)) {
            value = load(regions_[last_], addr, bytes);
            return true;
        }
        for (std::size_t i = 0; i < regions_.size(); ++i) {
            if (inside(regions_[i], addr, bytes)) {
                last_ = i;
                value = load(regions_[i], addr, bytes);
                return true;
            }
        }
        return false;
    }
    // A mapped buffer: its firmware object, which stays where it is.
    MemoryView view(std::uint32_t addr) override {
        for (const Region& r : regions_)
            if (inside(r, addr, 1)) return MemoryView{r.host, r.addr, r.bytes};
        return {};
    }

private:
    struct Region;
    static bool inside(const Region& r, std::uint32_t addr, unsigned bytes) {
        return addr >= r.addr && addr - r.addr + bytes <= r.bytes;
    }
    static std::uint32_t load(const Region& r, std::uint32_t addr, unsigned bytes) {
        // Host and chip are little-endian.
        const std::uint8_t* p = r.host + (addr - r.addr);
        std::uint32_t v = 0;
        switch (bytes) {
            case 1: v = *p; break;
            case 2: { std::uint16_t h; std::memcpy(&h, p, 2); v = h; break; }
            case 4: std::memcpy(&v, p, 4); break;
            default: std::memcpy(&v, p, bytes); break;
        }
        return v;
    }
    struct Region {
        const std::uint8_t* host;
        std::uint32_t bytes;
        std::uint32_t addr;
    };
    std::vector<Region> regions_;
    std::size_t last_ = 0;
    std::uint32_t next_ = reg::mem::sram_base;
};

inline constexpr std::uint32_t apb_base = 0x4000'0000, apb_span = 0x2'4000;  // APB and AHB1 blocks, 1 KB each
inline constexpr std::uint32_t ahb2_base = 0x4800'0000, ahb2_span = 0x1800;  // GPIO ports
inline constexpr std::uint32_t nvic_end = reg::nvic::base + 0x400;

}  // namespace board_parts

struct Board::Impl {
    struct Block {
        Peripheral* p = nullptr;
        std::uint32_t base = 0;
        std::uint32_t gate_reg = 0;  // RCC enable register offset, 0 = always clocked
        unsigned gate_bit = 0;
        bool word_only = false;
        const char* name = "";
        // The gate as the RCC register word and bit it reads (none: always clocked).
        const std::uint32_t* gate_word = nullptr;
        std::uint32_t gate_mask = 0;
        // Bit n set: a write to the register at offset 4n may change the panel's link.
        std::uint32_t link_regs = 0;
        // A write may change the DAC stream: it goes back to events first.
        bool stream = false;
    };

    explicit Impl(const BoardOptions& o);
    // Calls of the board that may change its state (Board::Model::change).
    std::uint64_t generation = 0;

    Block* find(std::uint32_t addr);
    const Block* find(std::uint32_t addr) const { return const_cast<Impl*>(this)->find(addr); }
    const Block* stable_block(std::uint32_t addr, unsigned bytes) const;
    std::uint32_t bus_read(std::uint32_t addr, unsigned bytes);
    bool bus_write(std::uint32_t addr, std::uint32_t value, unsigned bytes);
    // Decides whether an access reaches the block; counts it when it does not.
    bool check(Block* b, std::uint32_t addr, unsigned bytes, bool is_write) {
        if (b != nullptr && clocked(*b) && (addr & (bytes - 1)) == 0 &&
            (bytes == 4 || !(b->word_only || (b == &nvic_block && addr - reg::nvic::base >= reg::nvic::IPR0))))
            return true;
        refuse(b, addr, bytes, is_write);
        return false;
    }
    static bool clocked(const Block& b) { return b.gate_word == nullptr || (*b.gate_word & b.gate_mask) != 0; }
    [[gnu::cold, gnu::noinline]] void refuse(Block* b, std::uint32_t addr, unsigned bytes, bool is_write);
    void retime() {
        const Ticks c = ctx.ticks_per_hclk();
        ticks_per_cycle = c;
        access_cost = Ticks{opt.access_cycles} * c;
        relax_cost = Ticks{opt.relax_cycles} * c;
    }
    Gpio* port(char p) {
        switch (p) {
            case 'A': return &gpio_a;
            case 'B': return &gpio_b;
            case 'C': return &gpio_c;
            case 'F': return &gpio_f;
            default: return nullptr;
        }
    }
    const Gpio* port(char p) const { return const_cast<Impl*>(this)->port(p); }
    void fire_user();

    BoardOptions opt;
    Context ctx;
    Rcc rcc;
    Flash flash;
    Gpio gpio_a, gpio_b, gpio_c, gpio_f;
    Nvic nvic;
    Scb scb;
    SysTick systick;
    Tim tim2, tim3, tim6;
    Dac dac;
    board_parts::HostMemory host_memory;
    MemoryPort* memory = &host_memory;
    Dma dma;
    I2c i2c;
    Spi spi;
    board_parts::PlainRegs syscfg, pwr;
    DbgMcu dbgmcu;
    Buttons buttons;
    Probes probes;
    // TIM3 -> DAC -> DMA1 channel 3, and TIM2's PWM, run ahead of the clock
    // (BoardOptions::stream_ahead).
    DacStream stream;
    bool stream_ahead;
    std::size_t own_pin_listeners = 0;  // the panel's and the probes'
    static bool stream_target_ok(Impl* m);
    std::unique_ptr<Eeprom> eeprom;
    std::unique_ptr<Panel> panel;
    std::unique_ptr<FaultInjector> faults;

    std::array<Block, board_parts::apb_span / 0x400> apb{};
    std::array<Block, board_parts::ahb2_span / 0x400> ahb2{};
    Block systick_block, nvic_block, scb_block;

    // The panel's link as its pins see it: SCK on PB3, MOSI on PB5 (AF0).
    Panel::Link panel_link() const {
        namespace rs = reg::spi;
        const auto spi_pin = [this](unsigned n) {
            return gpio_b.mode(n) == reg::gpio::MODE_ALTERNATE && gpio_b.af(n) == 0;
        };
        const std::uint32_t cr1 = spi.peek(rs::CR1);
        const unsigned bits = spi.frame_bits();
        return Panel::Link{spi_pin(3), spi_pin(5), (cr1 & rs::CR1_CPOL) != 0, (cr1 & rs::CR1_CPHA) != 0, bits,
                           spi.bit_ticks()};
    }

    // Kept until GPIOB, SPI1, RCC or the clocks change.
    const Panel::Link& link() {
        if (!link_valid) {
            link_cache = panel_link();
            link_valid = true;
            ++link_serial;
        }
        return link_cache;
    }
    Panel::Link link_cache;
    bool link_valid = false;
    std::uint64_t link_serial = 0;  // counts the recomputations of link_cache

    Ticks access_cost = 0, relax_cost = 0, ticks_per_cycle = 1;
    std::function<void()> after_access;
    // With a filter, the hook runs only when it has something to do.
    bool after_filtered = false;
    Ticks after_until = never;
    // The hook has nothing to do now.
    bool after_quiet() const {
        return !after_access ||
               (after_filtered && ctx.clock.now() < after_until && faults->powered() && nvic.pending_exception(false) == 0);
    }
    void after() {
        ctx.clock.run_ahead();
        if (!after_quiet()) after_access();
    }
    // A register read of the core: the access, its cost, then the hook.
    std::uint32_t read_access(std::uint32_t addr, unsigned bytes) {
        accessed_since_relax = true;
        const std::uint32_t v = bus_read(addr, bytes);
        ctx.clock.advance_to(ctx.clock.now() + access_cost);
        after();
        return v;
    }
    // A wait with nothing to do moves on to the next event it stops at, but by
    // no more than the jump limit, so polling a counter (delay_us on SysTick)
    // stays exact. It passes the output steps (unwaited events, the sources run
    // ahead), so it lasts the same at every output rate.
    // A loop that made no access since its last wait, only read memory (HAL_Delay
    // on the tick), sees nothing change before the next event: it goes there,
    // or to the first step past the hook's deadline or an unwaited event (which
    // may pend an interrupt), in one jump, landing where its capped steps one
    // after the other would, with the hook quiet on the way.
    void relax_step(bool capped = true) {
        ctx.clock.run_ahead();
        const Ticks now = ctx.clock.now();
        Ticks target = now + relax_cost;
        const Ticks due = ctx.clock.next_waited_due();
        const Ticks step = opt.relax_jump_ticks;
        Ticks jump = now + step;
        if (!capped && step != 0 && due > jump && after_filtered && after_quiet()) {
            Ticks stop = due < after_until ? due : after_until;
            if (const Ticks any = ctx.clock.next_event_due(); any < stop) stop = any;
            if (stop > jump && stop != never) jump = now + (stop - now + step - 1) / step * step;
        }
        const Ticks reach = due < jump ? due : jump;
        if (reach > target) target = reach;
        ctx.clock.advance_to(target);
        after();
    }
    // Board::write then Board::poll_clear, for a byte or half-word to SPI1's DR
    // (its frames planned in p) and the wait on its SR, worked out ahead while
    // only its quiet frame ends come: the same reads at the same times, the
    // same bytes to the panel at their frame ends. Where something else would
    // act, the plain loop takes over from there. Not taken, with nothing done,
    // when something would act before the write's cost is over.
    enum class Step { not_taken, cleared, gave_up };
    using Turns = TransferTurns;
    Turns poll_turns(const Spi::QuietFrames& p, Ticks limit, std::uint32_t bits, std::uint32_t turns) const;
    Step transfer_step(std::uint32_t value, std::uint32_t bits, std::uint32_t turns, const Spi::QuietFrames& p);
    TransferSteps steps;
    // The last pixel's step, to be repeated (sim/transfer_step.hpp).
    RepeatedStep repeat;
    bool repeat_allowed;
    void repeat_step(std::uint32_t value, Ticks start, Ticks end);
    // poll_clear's loop from a read's value on, its cost not yet charged.
    bool poll_from(std::uint32_t v, std::uint32_t bits, std::uint32_t turns, Block* b, std::uint32_t addr);
    // A register access, charged computation or look at the clock since the
    // last wait of a loop: each costs time or watches it, so only a loop
    // without them may jump (see relax_step).
    // (A look at the clock sets it too: mutable.)
    mutable bool accessed_since_relax = true;
    bool tap_listening = false;
    std::multimap<Ticks, std::function<void()>> user;
    Event user_event{Hook<void()>::to<[](Impl* m) { m->fire_user(); }>(this)};
};

inline Board::Impl& Board::Model::change() {
    ++p_->generation;
    return *p_;
}
inline const Board::Impl& Board::Model::look() const { return *p_; }

}  // namespace sim

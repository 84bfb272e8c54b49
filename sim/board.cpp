// The board: every block at its bus address, the clock gates, the access
// costs of the host run, the exception interface and what the pins show.
#include "sim/board.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "hal/regmap.hpp"
#include "sim/core.hpp"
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
#include "sim/wiretap.hpp"

namespace sim {

namespace {

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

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

constexpr std::uint32_t apb_base = 0x4000'0000, apb_span = 0x2'4000;  // APB and AHB1 blocks, 1 KB each
constexpr std::uint32_t ahb2_base = 0x4800'0000, ahb2_span = 0x1800;  // GPIO ports
constexpr std::uint32_t nvic_end = reg::nvic::base + 0x400;

}  // namespace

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

    Block* find(std::uint32_t addr);
    Block* stable_block(std::uint32_t addr, unsigned bytes);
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
    HostMemory host_memory;
    MemoryPort* memory = &host_memory;
    Dma dma;
    I2c i2c;
    Spi spi;
    PlainRegs syscfg, pwr;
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

    std::array<Block, apb_span / 0x400> apb{};
    std::array<Block, ahb2_span / 0x400> ahb2{};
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
    struct Turns {
        enum Stop { cleared, gave_up, at_cost, at_relax } stop = gave_up;
        Ticks now = 0;
        unsigned ended = 0;       // frames over by now
        std::uint32_t turns = 0;  // left, reads and relaxes apart
        std::uint32_t sr = 0;     // the last read's
    };
    Turns poll_turns(const Spi::QuietFrames& p, Ticks limit, std::uint32_t bits, std::uint32_t turns) const;
    Step transfer_step(std::uint32_t value, std::uint32_t bits, std::uint32_t turns, const Spi::QuietFrames& p);
    TransferSteps steps;
    // The last transfer step, kept to be repeated (BoardOptions::repeat_pixel_steps):
    // a pixel's, worked out whole with nothing due before its end. Its times
    // count from its write. Any other call to the board drops it.
    struct Repeat {
        bool valid = false;  // the call is one the step takes, with these frames
        bool timed = false;  // nothing but the frame ends shaped its turns: the length holds
        std::uint32_t bits = 0, turns = 0;
        Ticks length = 0;     // from the write to the end of the step
        Ticks until = never;  // the hook's deadline
        Spi::QuietFrames frames{};
        bool cleared = false;
    } repeat;
    bool repeat_allowed;
    void drop_repeat() { repeat.valid = false; }
    void repeat_step(std::uint32_t value, Ticks start, Ticks end);
    // poll_clear's loop from a read's value on, its cost not yet charged.
    bool poll_from(std::uint32_t v, std::uint32_t bits, std::uint32_t turns, Block* b, std::uint32_t addr);
    // A register access, charged computation or look at the clock since the
    // last wait of a loop: each costs time or watches it, so only a loop
    // without them may jump (see relax_step).
    bool accessed_since_relax = true;
    bool tap_listening = false;
    std::multimap<Ticks, std::function<void()>> user;
    Event user_event{Hook<void()>::to<[](Impl* m) { m->fire_user(); }>(this)};
};

Board::Impl::Impl(const BoardOptions& o)
    : opt(o),
      rcc(ctx, o),
      flash(ctx),
      gpio_a(ctx, 'A', {reg::gpio::A_MODER_reset, reg::gpio::A_OSPEEDR_reset, reg::gpio::A_PUPDR_reset}),
      gpio_b(ctx, 'B', {}),
      gpio_c(ctx, 'C', {}),
      gpio_f(ctx, 'F', {}),
      nvic(ctx),
      scb(ctx, nvic),
      systick(ctx, [this] { nvic.pend_systick(); }),
      tim2(ctx, TimCaps{"TIM2", true, true, reg::irq::TIM2}),
      tim3(ctx, TimCaps{"TIM3", false, true, reg::irq::TIM3}),
      tim6(ctx, TimCaps{"TIM6", false, false, reg::irq::TIM6_DAC}),
      dac(ctx),
      dma(ctx, &memory,
          Hook<bool(std::uint32_t, std::uint32_t, unsigned)>::to<[](Impl* m, std::uint32_t a, std::uint32_t v,
                                                                      unsigned n) {
              // The stream's target: bus_write's checks for the DAC block (not
              // word-only, no link registers), then the DAC itself.
              const Block& dac_block = m->apb[(reg::dac::base - apb_base) >> 10];
              if (a - reg::dac::base < 0x400 && clocked(dac_block) && (a & (n - 1)) == 0) {
                  if (!m->dac.data_write(a - reg::dac::base, v, n)) m->dac.write(a - reg::dac::base, v, n);
                  return true;
              }
              return m->bus_write(a, v, n);
          }>(this),
          rcc.enable_register(reg::rcc::AHBENR), reg::rcc::AHBENR_DMA1EN),
      i2c(ctx),
      spi(ctx),
      syscfg(ctx, "SYSCFG", 7),
      pwr(ctx, "PWR", 2),
      buttons(ctx),
      probes(ctx),
      stream(ctx, tim3, reg::dac::TSEL_TIM3, dac, dma, 3, Hook<bool()>::to<&Impl::stream_target_ok>(this)),
      stream_ahead(o.stream_ahead && o.faults.empty()),
      repeat_allowed(o.repeat_pixel_steps && o.faults.empty()) {
    namespace rc = reg::rcc;
    // Context wiring: pins, interrupt lines, clock gates.
    ctx.pin_level = [this](PinId p) {
        const Gpio* g = port(p.port);
        return g != nullptr && g->level(p.pin);
    };
    ctx.drive_input = [this](PinId p, bool level) {
        if (Gpio* g = port(p.port)) g->drive(p.pin, level);
    };
    ctx.release_input = [this](PinId p) {
        if (Gpio* g = port(p.port)) g->release(p.pin);
    };
    ctx.set_irq_source = [this](int irq, unsigned source, bool level) { nvic.set_line(irq, source, level); };
    ctx.set_irq = [this](int irq, bool level) { nvic.set_line(irq, 0, level); };
    ctx.clock_enabled = [this](std::uint32_t off, unsigned bit) { return rcc.gate(off, bit); };
    ctx.on_clock_change.push_back([this] {
        retime();
        link_valid = false;
    });
    flash.on_latency = [this] { rcc.check_latency(); };
    retime();

    // Timer outputs: TRGO to the DAC triggers, TIM2 channel 3 to PB10 (AF2).
    tim2.on_trgo = Hook<void()>::to<[](Impl* m) { m->dac.trigger(reg::dac::TSEL_TIM2); }>(this);
    tim3.on_trgo = Hook<void()>::to<[](Impl* m) { m->dac.trigger(reg::dac::TSEL_TIM3); }>(this);
    tim6.on_trgo = Hook<void()>::to<[](Impl* m) { m->dac.trigger(reg::dac::TSEL_TIM6); }>(this);
    tim2.on_ch3 = Hook<void(bool)>::to<[](Impl* m, bool level) {
        // Ahead, only the board's own listeners hear PB10: the panel ignores it, the probes record it.
        if (!m->tim2.running_ahead())
            m->gpio_b.set_af_output(10, 2, level);
        else if (m->gpio_b.set_af_output_untold(10, 2, level))
            m->probes.pb10_level(level);
    }>(this);
    tim2.push_ch3();
    // I2C lines idle released (open drain, pulled up); the bus is modelled by transactions.
    gpio_b.set_af_output(6, 1, true);
    gpio_b.set_af_output(7, 1, true);

    // DAC channel 1 requests on DMA1 channel 3.
    dac.dma_request = Hook<void(bool)>::to<[](Impl* m, bool level) {
        if (level && m->faults->miss_dma_request()) return;  // stays unserved: an underrun at the next trigger
        m->dma.set_request(3, level);
    }>(this);
    // TIM2's PWM on PB10 runs ahead while only the board's own pin listeners
    // (the panel, which ignores PB10, and the probes, which record) hear it.
    if (stream_ahead)
        tim2.allow_ahead(Hook<bool()>::to<[](Impl* m) {
            return m->ctx.wire_tap == nullptr && m->ctx.on_pin_change.size() == m->own_pin_listeners;
        }>(this));
    // The output side's steps (TIM2's PWM, TIM3's triggers, the DAC's DMA
    // channel) are no event a wait stops at, run ahead or not.
    for (Tim* t : {&tim2, &tim3}) {
        t->overflow_event().set_unwaited(true);
        t->compare_event().set_unwaited(true);
    }
    dma.service_event(3).set_unwaited(true);
    dma.set_ack(3, Hook<void()>::to<[](Impl* m) {
        m->dac.dma_ack();
        if (m->stream_ahead) m->stream.try_start();
    }>(this));

    // Devices.
    if (opt.eeprom_present) {
        eeprom = std::make_unique<Eeprom>(ctx, opt.eeprom);
        i2c.attach(eeprom.get());
    }
    panel = std::make_unique<Panel>(ctx);
    panel->keep_traffic(opt.panel_traffic);
    spi.on_byte = Hook<void(std::uint8_t)>::to<[](Impl* m, std::uint8_t b) {
        const Panel::Link& link = m->link();
        m->panel->on_spi_byte(b, link, m->link_serial, m->gpio_a.level(Panel::dc_pin.pin),
                              !m->gpio_b.level(Panel::reset_pin.pin));
    }>(this);
    faults = std::make_unique<FaultInjector>(ctx, opt.faults, i2c, spi, buttons, eeprom.get());
    own_pin_listeners = ctx.on_pin_change.size();

    // Address decode.
    auto place = [this](Peripheral* p, std::uint32_t base, std::uint32_t gate_reg, unsigned bit, const char* name,
                        bool word_only = false) {
        Block b{p, base, gate_reg, bit, word_only, name};
        if (gate_reg != 0) {
            b.gate_word = rcc.enable_register(gate_reg);
            b.gate_mask = 1u << bit;
        }
        if (base >= ahb2_base)
            ahb2[(base - ahb2_base) >> 10] = b;
        else
            apb[(base - apb_base) >> 10] = b;
    };
    place(&tim2, reg::tim::tim2_base, rc::APB1ENR, 0, "TIM2");
    place(&tim3, reg::tim::tim3_base, rc::APB1ENR, 1, "TIM3");
    place(&tim6, reg::tim::tim6_base, rc::APB1ENR, 4, "TIM6");
    place(&i2c, reg::i2c::i2c1_base, rc::APB1ENR, 21, "I2C1");
    place(&pwr, reg::pwr::base, rc::APB1ENR, 28, "PWR");
    place(&dac, reg::dac::base, rc::APB1ENR, 29, "DAC");
    place(&syscfg, reg::syscfg::base, rc::APB2ENR, 0, "SYSCFG");
    place(&spi, reg::spi::spi1_base, rc::APB2ENR, 12, "SPI1");
    place(&dma, reg::dma::base, rc::AHBENR, 0, "DMA1", true);
    place(&rcc, rc::base, 0, 0, "RCC");
    place(&flash, reg::flash::base, 0, 0, "FLASH");
    place(&gpio_a, reg::gpio::a_base, rc::AHBENR, 17, "GPIOA");
    place(&gpio_b, reg::gpio::b_base, rc::AHBENR, 18, "GPIOB");
    place(&gpio_c, reg::gpio::c_base, rc::AHBENR, 19, "GPIOC");
    place(&gpio_f, reg::gpio::f_base, rc::AHBENR, 22, "GPIOF");
    // The link follows PB3/PB5's mode and function, SPI1's CR1 and CR2, and the clocks.
    const auto word_bit = [](std::uint32_t offset) { return 1u << ((offset >> 2) & 31); };
    apb[(reg::spi::spi1_base - apb_base) >> 10].link_regs = word_bit(reg::spi::CR1) | word_bit(reg::spi::CR2);
    ahb2[(reg::gpio::b_base - ahb2_base) >> 10].link_regs = word_bit(reg::gpio::MODER) | word_bit(reg::gpio::AFRL);
    apb[(rc::base - apb_base) >> 10].link_regs = ~0u;
    for (std::uint32_t base : {reg::tim::tim3_base, reg::dac::base, reg::dma::base, rc::base})
        apb[(base - apb_base) >> 10].stream = true;
    systick_block = Block{&systick, reg::systick::base, 0, 0, false, "SysTick"};
    nvic_block = Block{&nvic, reg::nvic::base, 0, 0, false, "NVIC"};
    scb_block = Block{&scb, reg::scb::base, 0, 0, false, "SCB"};
}

// DMA1 channel 3 writes a half-word or word into a channel 1 data register of the clocked DAC.
bool Board::Impl::stream_target_ok(Impl* m) {
    namespace d = reg::dac;
    namespace c = reg::dma;
    const Dma::ChannelView ch = m->dma.channel(3);
    const std::uint32_t psize = (ch.ccr & c::CCR_PSIZE) >> c::CCR_PSIZE_pos;
    const std::uint32_t off = ch.cpar - d::base;
    return clocked(m->apb[(d::base - apb_base) >> 10]) && psize != c::SIZE_8 &&
           (ch.cpar & (psize == c::SIZE_16 ? 1u : 3u)) == 0 &&
           (off == d::DHR12R1 || off == d::DHR12L1 || off == d::DHR8R1);
}

Board::Impl::Block* Board::Impl::find(std::uint32_t addr) {
    Block* b = nullptr;
    if (addr - apb_base < apb_span)
        b = &apb[(addr - apb_base) >> 10];
    else if (addr - ahb2_base < ahb2_span)
        b = &ahb2[(addr - ahb2_base) >> 10];
    else if (addr - reg::systick::base < 0x10)
        b = &systick_block;
    else if (addr - reg::nvic::base < nvic_end - reg::nvic::base)
        b = &nvic_block;
    else if (addr - reg::scb::base < 0x40)
        b = &scb_block;
    return (b != nullptr && b->p != nullptr) ? b : nullptr;
}

// An access check refused: counts why, in the order the checks come.
void Board::Impl::refuse(Block* b, std::uint32_t addr, unsigned bytes, bool is_write) {
    const char* what = is_write ? "write " : "read ";
    if (b == nullptr) {
        ctx.report_misuse(std::string(what) + "of unmapped address " + hex(addr));
        return;
    }
    if (!clocked(*b)) {
        ctx.report_misuse(std::string(what) + b->name + " at " + hex(addr) + " with its clock off");
        return;
    }
    const bool word_only = b->word_only || (b == &nvic_block && addr - reg::nvic::base >= reg::nvic::IPR0);
    if (word_only && bytes != 4) {
        ctx.report_misuse(std::string(what) + b->name + " at " + hex(addr) + ": " + std::to_string(bytes * 8) +
                          "-bit access to a word-only register");
        return;
    }
    ctx.report_misuse(std::string(what) + "unaligned at " + hex(addr));
}

std::uint32_t Board::Impl::bus_read(std::uint32_t addr, unsigned bytes) {
    Block* b = find(addr);
    if (!check(b, addr, bytes, false)) return 0;
    return b->p->read(addr - b->base, bytes);
}

bool Board::Impl::bus_write(std::uint32_t addr, std::uint32_t value, unsigned bytes) {
    Block* b = find(addr);
    if (!check(b, addr, bytes, true)) return b != nullptr;
    const std::uint32_t offset = addr - b->base;
    if ((b->link_regs >> ((offset >> 2) & 31)) & 1u) link_valid = false;
    if (b->stream) stream.stop();
    b->p->write(offset, value, bytes);
    return true;
}

void Board::Impl::fire_user() {
    const Ticks now = ctx.clock.now();
    while (!user.empty() && user.begin()->first <= now) {
        auto f = std::move(user.begin()->second);
        user.erase(user.begin());
        f();
    }
    if (!user.empty()) ctx.clock.schedule(user_event, user.begin()->first);
}

// ---------------------------------------------------------------- Board

Board::Board(const BoardOptions& options) : impl_(std::make_unique<Impl>(options)) {}
Board::~Board() = default;

std::uint32_t Board::read(std::uint32_t addr, unsigned bytes) {
    impl_->drop_repeat();
    return impl_->read_access(addr, bytes);
}

void Board::write(std::uint32_t addr, std::uint32_t value, unsigned bytes) {
    Impl& m = *impl_;
    m.drop_repeat();
    m.accessed_since_relax = true;
    m.bus_write(addr, value, bytes);
    m.ctx.clock.advance_to(m.ctx.clock.now() + m.access_cost);
    m.after();
}

void Board::relax() {
    Impl& m = *impl_;
    m.drop_repeat();
    m.relax_step(m.accessed_since_relax);
    m.accessed_since_relax = false;
}

bool Board::poll_clear(std::uint32_t addr, std::uint32_t bits, std::uint32_t turns) {
    Impl& m = *impl_;
    m.drop_repeat();
    m.accessed_since_relax = true;
    // read_access(addr, 4) each turn, with the block looked up once.
    Impl::Block* b = m.find(addr);
    for (turns *= 2; turns != 0; --turns) {
        const std::uint32_t v = m.check(b, addr, 4, false) ? b->p->read(addr - b->base, 4) : 0;
        m.ctx.clock.advance_to(m.ctx.clock.now() + m.access_cost);
        m.after();
        if (!(v & bits)) return true;
        m.relax_step();
    }
    return false;
}

// The turns of poll_clear's loop from a read's value on (its cost not yet
// charged), as poll_clear runs them.
bool Board::Impl::poll_from(std::uint32_t v, std::uint32_t bits, std::uint32_t turns, Block* b, std::uint32_t addr) {
    for (;;) {
        ctx.clock.advance_to(ctx.clock.now() + access_cost);
        after();
        if (!(v & bits)) return true;
        relax_step();
        if (--turns == 0) return false;
        v = check(b, addr, 4, false) ? b->p->read(addr - b->base, 4) : 0;
    }
}

// poll_clear's turns after the write of frames p, worked out while nothing
// but their frame ends and the sources' steps comes before limit. The relaxes
// pass the sources' steps as relax_step does. Nothing changes.
Board::Impl::Turns Board::Impl::poll_turns(const Spi::QuietFrames& p, Ticks limit, std::uint32_t bits,
                                           std::uint32_t turns) const {
    Turns r;
    Ticks frame_end = p.end[0];  // the next one, never once all are over
    const auto pass = [&](Ticks t) {
        while (frame_end <= t) frame_end = ++r.ended < p.n ? p.end[r.ended] : never;
        r.now = t;
    };
    pass(p.start + access_cost);  // the write's
    const Ticks step = opt.relax_jump_ticks;
    for (r.turns = turns * 2; r.turns != 0; --r.turns) {
        r.sr = p.sr[r.ended];
        if (r.now + access_cost >= limit) {
            r.stop = Turns::at_cost;
            return r;
        }
        pass(r.now + access_cost);
        if (!(r.sr & bits)) {
            r.stop = Turns::cleared;
            return r;
        }
        // relax_step: at least its cost, on to the next frame end within the
        // jump (an earlier event stops the loop here: it is at or past `limit`;
        // the sources' steps do not stop it).
        const Ticks reach = frame_end < r.now + step ? frame_end : r.now + step;
        const Ticks t = reach > r.now + relax_cost ? reach : r.now + relax_cost;
        if (t >= limit) {
            r.stop = Turns::at_relax;
            return r;
        }
        pass(t);
    }
    r.stop = Turns::gave_up;
    return r;
}

Board::Impl::Step Board::Impl::transfer_step(std::uint32_t value, std::uint32_t bits, std::uint32_t turns,
                                           const Spi::QuietFrames& p) {
    namespace rs = reg::spi;
    const std::uint32_t asked_turns = turns;
    // The first thing that would act: another model's event, or the hook's deadline.
    const Ticks other = ctx.clock.next_event_due();  // the SPI has none pending
    const Ticks limit = after_access && after_until < other ? after_until : other;
    Ticks now = ctx.clock.now();
    if (now + access_cost >= limit) {
        drop_repeat();
        return Step::not_taken;
    }
    const Turns r = poll_turns(p, limit, bits, turns);
    now = r.now;
    const unsigned ended = r.ended;
    turns = r.turns;
    std::uint32_t sr = r.sr;
    const Turns::Stop stop = r.stop;
    using enum Turns::Stop;
    // Up to `now` only the frame ends came: they end at their times, the bytes
    // go out as frame_done sends them, and the clock moves on.
    accessed_since_relax = true;
    bool pixel = false;
    if (repeat.valid && ended == 2) {
        // A kept pixel's frames, both over: the panel takes them as it took the last.
        spi.quiet_frames_over(value, 2, p.sr[2], p.end[0]);
        panel->memory_bytes(std::uint8_t(value), std::uint8_t(value >> 8));
        pixel = true;
    } else if (spi.quiet_frames_at(value, p, ended); ended != 0) {
        const auto b0 = std::uint8_t(value), b1 = std::uint8_t(value >> 8);
        link();  // as the byte hook finds it
        pixel = ended == 2 && panel->on_memory_bytes(b0, b1, link_serial, gpio_a.level(Panel::dc_pin.pin),
                                                     !gpio_b.level(Panel::reset_pin.pin));
        if (!pixel) {
            ctx.clock.advance_to(p.end[0]);
            spi.on_byte(b0);
            if (ended == 2) {
                ctx.clock.advance_to(p.end[1]);
                spi.on_byte(b1);
            }
        }
    }
    ctx.clock.advance_to(now);
    if (stop == cleared || stop == gave_up) {
        ++steps.whole;
        // Nothing but the frame ends came, and nothing else shaped the turns:
        // from any other time the same call takes the same ones.
        if (pixel && repeat_allowed) {
            Repeat& k = repeat;
            if (!k.valid) {
                k.valid = true;
                k.bits = bits;
                k.turns = asked_turns;
                k.until = after_access ? after_until : never;
                k.frames = p;
                k.frames.start = 0, k.frames.end[0] -= p.start, k.frames.end[1] -= p.start;
            }
            k.timed = now < limit;
            k.length = now - p.start;
            k.cleared = stop == cleared;
        } else {
            drop_repeat();
        }
        return stop == cleared ? Step::cleared : Step::gave_up;
    }
    ++steps.handed_over;
    drop_repeat();  // events came
    Block* b = &apb[(rs::spi1_base - apb_base) >> 10];
    constexpr std::uint32_t sr_addr = rs::spi1_base + rs::SR;
    if (stop == at_relax) {
        relax_step();
        if (--turns == 0) return Step::gave_up;
        sr = check(b, sr_addr, 4, false) ? b->p->read(rs::SR, 4) : 0;
    }
    return poll_from(sr, bits, turns, b, sr_addr) ? Step::cleared : Step::gave_up;
}

// The kept pixel's frames from start, the turns over at end: the write, the
// frame ends and the reads, the bytes to the panel's memory. Nothing is due
// before end.
void Board::Impl::repeat_step(std::uint32_t value, Ticks start, Ticks end) {
    accessed_since_relax = true;
    const Spi::QuietFrames& f = repeat.frames;
    spi.quiet_frames_over(value, f.n, f.sr[f.n], f.n == 2 ? start + f.end[0] : start);
    panel->memory_bytes(std::uint8_t(value), std::uint8_t(value >> 8));
    ctx.clock.advance_to(end);
    ++steps.whole;
    ++steps.repeated;
}

bool Board::write_poll_clear(std::uint32_t addr, std::uint32_t value, unsigned bytes, std::uint32_t poll_addr,
                             std::uint32_t bits, std::uint32_t turns) {
    namespace rs = reg::spi;
    Impl& m = *impl_;
    Spi::QuietFrames p;
    if (m.repeat.valid) {
        const Impl::Repeat& k = m.repeat;
        if (addr == rs::spi1_base + rs::DR && poll_addr == rs::spi1_base + rs::SR && bytes == k.frames.n &&
            bits == k.bits && turns == k.turns) {
            const Ticks start = m.ctx.clock.now(), end = start + k.length;
            const Ticks other = m.ctx.clock.next_event_due();
            const Ticks limit = k.until < other ? k.until : other;
            if (k.timed && end < limit) {
                m.repeat_step(value, start, end);
                m.ctx.clock.run_ahead();
                return k.cleared;
            }
            // The same frames from now, the turns worked out again among the sources' steps.
            p = k.frames;
            p.start = start, p.end[0] += start, p.end[1] += start;
            if (start + m.access_cost < limit) {
                const Impl::Turns t = m.poll_turns(p, limit, bits, turns);
                if (t.stop == Impl::Turns::cleared || t.stop == Impl::Turns::gave_up) {
                    m.repeat_step(value, start, t.now);
                    m.ctx.clock.run_ahead();
                    return t.stop == Impl::Turns::cleared;
                }
            }
            // Something else acts before the end: the whole step, handing over.
            const Impl::Step r = m.transfer_step(value, bits, turns, p);
            if (r != Impl::Step::not_taken) {
                m.ctx.clock.run_ahead();
                return r == Impl::Step::cleared;
            }
            return hal::Bus::write_poll_clear(addr, value, bytes, poll_addr, bits, turns);
        }
        m.drop_repeat();
    }
    if (addr == rs::spi1_base + rs::DR && poll_addr == rs::spi1_base + rs::SR &&
        Impl::clocked(m.apb[(rs::spi1_base - apb_base) >> 10]) && m.after_quiet() && m.spi.plan_quiet_frames(bytes, p)) {
        // The hook, quiet now, stays so until its deadline: only an event
        // could pend an exception or cut the power.
        const Impl::Step r = m.transfer_step(value, bits, turns, p);
        if (r != Impl::Step::not_taken) {
            m.ctx.clock.run_ahead();
            return r == Impl::Step::cleared;
        }
    }
    return hal::Bus::write_poll_clear(addr, value, bytes, poll_addr, bits, turns);
}

Board::TransferSteps Board::transfer_steps() const { return impl_->steps; }

std::uint64_t Board::stream_ahead_starts() const { return impl_->stream.starts(); }
std::uint64_t Board::pwm_ahead_starts() const { return impl_->tim2.ahead_starts(); }

bool Board::maps(std::uint32_t addr) const { return impl_->find(addr) != nullptr; }

bool Board::read_is_stable(std::uint32_t addr, unsigned bytes) const {
    std::uint32_t word = 0;
    return peek_if_stable(addr, bytes, word);
}

// The block a stable read of addr may reach: mapped, aligned, clocked, not word-only.
Board::Impl::Block* Board::Impl::stable_block(std::uint32_t addr, unsigned bytes) {
    Block* b = find(addr);
    if (b == nullptr || (addr & (bytes - 1)) != 0 || b->word_only || !clocked(*b)) return nullptr;
    return b;
}

bool Board::peek_if_stable(std::uint32_t addr, unsigned bytes, std::uint32_t& word) const {
    const Impl::Block* b = impl_->stable_block(addr, bytes);
    return b != nullptr && b->p->peek_stable((addr - b->base) & ~3u, word);
}

unsigned Board::peek_stable_ahead(std::uint32_t addr, unsigned bytes, Ticks at, StablePhase* out, unsigned n) const {
    const Impl::Block* b = impl_->stable_block(addr, bytes);
    return b != nullptr ? b->p->peek_stable_ahead((addr - b->base) & ~3u, at, out, n) : 0;
}

void Board::set_memory_port(MemoryPort* port) {
    impl_->drop_repeat();
    impl_->stream.stop();
    impl_->memory = port != nullptr ? port : &impl_->host_memory;
}

std::uint32_t Board::map_host_buffer(const void* p, std::uint32_t bytes) {
    impl_->drop_repeat();
    impl_->stream.stop();
    return impl_->host_memory.map(p, bytes);
}

// A caller that looks at the clock itself may be waiting for a time, not an event.
Ticks Board::now() const {
    impl_->accessed_since_relax = true;
    return impl_->ctx.clock.now();
}
std::uint32_t Board::core_hz() const { return impl_->ctx.hclk_hz; }

void Board::cpu_cycles(std::uint64_t cycles) {
    Impl& m = *impl_;
    m.drop_repeat();
    m.accessed_since_relax = true;
    m.ctx.clock.advance_to(m.ctx.clock.now() + cycles * m.ticks_per_cycle);
    m.ctx.clock.run_ahead();
}

Ticks Board::next_event() const { return impl_->ctx.clock.next_due(); }
Ticks Board::next_loud_event() const { return impl_->ctx.clock.next_loud_due(); }
void Board::idle_until(Ticks t) {
    impl_->drop_repeat();
    impl_->ctx.clock.advance_to(t);
    impl_->ctx.clock.run_ahead();
}

void Board::schedule_at(Ticks t, std::function<void()> f) {
    Impl& m = *impl_;
    m.drop_repeat();
    m.user.emplace(t, std::move(f));
    m.ctx.clock.schedule(m.user_event, m.user.begin()->first);
}

void Board::set_after_access(std::function<void()> hook) {
    impl_->drop_repeat();
    impl_->after_access = std::move(hook);
    impl_->after_filtered = false;
}

void Board::set_after_access(std::function<void()> hook, Ticks until) {
    impl_->drop_repeat();
    impl_->after_access = std::move(hook);
    impl_->after_filtered = true;
    impl_->after_until = until;
}

int Board::pending_exception(bool primask) const { return impl_->nvic.pending_exception(primask); }
int Board::after_access_check(Ticks end) const {
    const Impl& m = *impl_;
    if (m.ctx.clock.now() >= end || !m.faults->powered()) return -1;
    return m.nvic.pending_exception(false);
}
int Board::cpu_cycles_then_check(std::uint64_t cycles, Ticks end) {
    cpu_cycles(cycles);
    return after_access_check(end);
}
void Board::exception_entered(int exception) {
    impl_->drop_repeat();
    impl_->nvic.exception_entered(exception);
}
void Board::exception_returned(int exception) {
    impl_->drop_repeat();
    impl_->nvic.exception_returned(exception);
}
int Board::active_exception() const { return impl_->nvic.active_exception(); }
int Board::execution_priority() const { return impl_->nvic.execution_priority(); }
std::uint8_t Board::irq_priority(int irq) const {
    return static_cast<std::uint8_t>(impl_->nvic.irq_priority_byte(irq) >> 6);
}
std::uint32_t Board::enabled_irqs() const { return impl_->nvic.enabled(); }
std::uint8_t Board::systick_priority() const {
    return static_cast<std::uint8_t>(impl_->nvic.priority(reg::exc::SysTick));
}

void Board::set_key(Key key, bool pressed) {
    impl_->drop_repeat();
    impl_->buttons.set_key(key, pressed);
}
bool Board::key_pressed(Key key) const { return impl_->buttons.pressed(key); }

PanelView Board::panel() const { return impl_->panel->view(); }
bool Board::eeprom_present() const { return impl_->eeprom != nullptr; }
bool Board::powered() const { return impl_->faults->powered(); }
std::string Board::power_report() const { return impl_->faults->power_report(); }
std::array<std::uint8_t, 256> Board::eeprom_contents() const {
    if (!impl_->eeprom) {
        std::array<std::uint8_t, 256> blank{};
        blank.fill(0xFF);
        return blank;
    }
    return impl_->eeprom->contents();
}

std::vector<ProbeSample> Board::probe_pa4() const { return impl_->probes.pa4().history(); }
std::vector<ProbeSample> Board::probe_pb10() const { return impl_->probes.pb10().history(); }
std::vector<ProbeSample> Board::probe_pa4(Ticks from) const { return impl_->probes.pa4().history_since(from); }
std::vector<ProbeSample> Board::probe_pb10(Ticks from) const { return impl_->probes.pb10().history_since(from); }

Board::DacOut Board::dac_out() const {
    const Impl& m = *impl_;
    DacOut d;
    const std::uint32_t cr = m.dac.peek(reg::dac::CR);
    const Dma::ChannelView ch = m.dma.channel(3);
    const bool tim3_trigger = (cr & reg::dac::CR_TEN1) &&
                              ((cr & reg::dac::CR_TSEL1) >> reg::dac::CR_TSEL1_pos) == reg::dac::TSEL_TIM3;
    d.streaming = m.dac.enabled() && m.dac.dma_enabled() && !m.dac.underrun() && tim3_trigger && ch.enabled() &&
                  m.tim3.counting();
    d.tim3_arr = m.tim3.arr();
    d.samples = ch.programmed;
    d.underruns = m.dac.underruns();
    // What the channel reads: CNDTR-reload entries of MSIZE from CMAR.
    const std::uint32_t msize_code = (ch.ccr & reg::dma::CCR_MSIZE) >> reg::dma::CCR_MSIZE_pos;
    const unsigned msize = msize_code == reg::dma::SIZE_8 ? 1 : msize_code == reg::dma::SIZE_16 ? 2 : 4;
    const bool minc = ch.ccr & reg::dma::CCR_MINC;
    for (std::uint32_t i = 0; i < d.samples; ++i) {
        std::uint32_t v = 0;
        if (!m.memory->read(ch.cmar + (minc ? i * msize : 0), msize, v)) {
            d.table.clear();
            break;
        }
        d.table.push_back(static_cast<std::uint16_t>(v));
    }
    const Ticks interval = m.dac.trigger_interval();
    if (d.streaming && interval > 0 && d.samples > 0)
        d.out_hz = static_cast<double>(ticks_per_second) / static_cast<double>(interval) / d.samples;
    return d;
}

Board::PwmOut Board::pwm_out() const {
    const Impl& m = *impl_;
    PwmOut p;
    p.running = m.tim2.counting() && m.tim2.ch3_enabled() && m.gpio_b.mode(10) == reg::gpio::MODE_ALTERNATE &&
                m.gpio_b.af(10) == 2;
    p.psc = m.tim2.psc();
    p.arr = m.tim2.arr();
    p.ccr = m.tim2.ccr3();
    const Probes::Measure meas = m.probes.pb10_measure(m.ctx.clock.now());
    p.out_hz = meas.hz;
    p.duty_pct = meas.duty_pct;
    return p;
}

Board::PinConfig Board::pin(char port, unsigned n) const {
    const Gpio* g = impl_->port(port);
    if (g == nullptr || n > 15) return PinConfig{0, 0, 0, 0, 0};
    return PinConfig{g->mode(n), g->otype(n), g->speed(n), g->pull(n), g->af(n)};
}

bool Board::pin_level(char port, unsigned n) const {
    const Gpio* g = impl_->port(port);
    return g != nullptr && n < 16 && g->level(n);
}

std::uint32_t Board::misuse_count() const { return static_cast<std::uint32_t>(impl_->ctx.misuse_total); }
std::vector<std::string> Board::misuse_log() const { return impl_->ctx.misuse; }

std::vector<Board::SpiByte> Board::panel_traffic() const { return impl_->panel->traffic(); }
std::vector<Board::I2cTransfer> Board::i2c_log() const {
    const auto& l = impl_->i2c.log();
    return {l.begin(), l.end()};
}
void Board::clear_logs() {
    impl_->drop_repeat();
    impl_->panel->clear_traffic();
    impl_->i2c.clear_log();
}

void Board::set_wire_tap(WireTap* tap) {
    Context& c = impl_->ctx;
    impl_->drop_repeat();
    // The tap hears every change at its time: back to events.
    impl_->stream.stop();
    impl_->tim2.stop_ahead();
    if (tap != nullptr && !impl_->tap_listening) {
        // Listeners stay registered; they forward only while a tap is set.
        impl_->tap_listening = true;
        c.on_pin_change.push_back([&c](PinId p, bool level) {
            if (c.wire_tap) c.wire_tap->pin(p, level, c.clock.now());
        });
        c.on_pin_voltage.push_back([&c](PinId p, double v) {
            if (c.wire_tap) c.wire_tap->voltage(p, v, c.clock.now());
        });
    }
    c.wire_tap = tap;
}

Ticks Board::wire_busy_since() const { return std::min(impl_->spi.wire_busy_since(), impl_->i2c.wire_busy_since()); }

std::uint32_t Board::peek(std::uint32_t addr) const {
    Impl::Block* b = impl_->find(addr);
    if (b == nullptr) return 0;
    return b->p->peek((addr - b->base) & ~3u);
}

}  // namespace sim

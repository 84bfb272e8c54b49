// The board: every block at its bus address, the clock gates, the access
// costs of the host run, the exception interface and what the pins show.
#include "sim/board.hpp"

#include "sim/board_impl.hpp"
#include "sim/hex.hpp"

namespace sim {

using namespace board_parts;

// The initialiser list builds the blocks around the shared ctx; the body then connects them
// through hooks, creates the devices and fills the decode tables. Many hooks hold a plain pointer
// to this Impl, so it must not move while it lives. Model therefore owns it through a unique_ptr
// and swaps the pointer.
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
              // The subtraction is unsigned, so an address below the DAC wraps to a huge value and
              // one compare covers both ends of the 1 KiB block. The mask needs n to be a power of
              // two: for n = 2 it tests bit 0. A write taken here does not stop the stream, which
              // bus_write would do for this block; whatever fails the test goes to bus_write.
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
        // port() gives null for a letter without a port; such a pin reads low here, and the two
        // input hooks below ignore it.
        const Gpio* g = port(p.port);
        return g != nullptr && g->level(p.pin);
    };
    ctx.drive_input = [this](PinId p, bool level) {
        if (Gpio* g = port(p.port)) g->drive(p.pin, level);
    };
    ctx.release_input = [this](PinId p) {
        if (Gpio* g = port(p.port)) g->release(p.pin);
    };
    // Several sources can hold one interrupt line, each with its own number. The plain set_irq
    // below is source 0, so a block that uses numbered sources on the same line must not count 0
    // as a separate one.
    ctx.set_irq_source = [this](int irq, unsigned source, bool level) { nvic.set_line(irq, source, level); };
    ctx.set_irq = [this](int irq, bool level) { nvic.set_line(irq, 0, level); };
    ctx.clock_enabled = [this](std::uint32_t off, unsigned bit) { return rcc.gate(off, bit); };
    ctx.on_clock_change.push_back([this] {
        retime();
        link_valid = false;
    });
    // The wait states sit in FLASH but the limit depends on the clock RCC selects, so a change of
    // latency has to be checked again over there.
    flash.on_latency = [this] { rcc.check_latency(); };
    // The callback registered above runs on later clock changes only, so the timing for the reset
    // clock is set by hand once.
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
    // Has to follow the assignment of on_ch3, since the channel's present level reaches PB10
    // through that hook.
    tim2.push_ch3();
    // I2C lines idle released (open drain, pulled up); the bus is modelled by transactions.
    gpio_b.set_af_output(6, 1, true);
    gpio_b.set_af_output(7, 1, true);

    // DAC channel 1 requests on DMA1 channel 3.
    dac.dma_request = Hook<void(bool)>::to<[](Impl* m, bool level) {
        // Only a rising request can be dropped; the fall is passed on in either case, so the DMA's
        // line cannot stick high. faults is created further down in this constructor, so nothing
        // may raise a DAC request before then.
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
    // The acknowledge goes to the DAC first, so the stream is tried only once the request just
    // served is closed. Each served request is a new chance to start, which is how a stream
    // stopped by a register write can take up again.
    dma.set_ack(3, Hook<void()>::to<[](Impl* m) {
        m->dac.dma_ack();
        if (m->stream_ahead) m->stream.try_start();
    }>(this));

    // Devices.
    if (opt.eeprom_present) {
        // Without the option eeprom stays null and nothing is attached to the bus. The fault
        // injector below is handed this same pointer, so the EEPROM must be settled before it is
        // built.
        eeprom = std::make_unique<Eeprom>(ctx, opt.eeprom);
        i2c.attach(eeprom.get());
    }
    panel = std::make_unique<Panel>(ctx);
    panel->keep_traffic(opt.panel_traffic);
    spi.on_byte = Hook<void(std::uint8_t)>::to<[](Impl* m, std::uint8_t b) {
        // The data/command and reset pins are sampled at the moment the byte arrives. Reset is
        // active low, so the panel is told true while the pin is low.
        const Panel::Link& link = m->link();
        m->panel->on_spi_byte(b, link, m->link_serial, m->gpio_a.level(Panel::dc_pin.pin),
                              !m->gpio_b.level(Panel::reset_pin.pin));
    }>(this);
    faults = std::make_unique<FaultInjector>(ctx, opt.faults, i2c, spi, buttons, eeprom.get());
    // Taken after the devices have been built, so it counts the listeners they registered. A
    // listener added later makes the sizes differ, and TIM2 may then no longer run ahead. A new
    // device that listens to pins belongs above this line.
    own_pin_listeners = ctx.on_pin_change.size();

    // Address decode.
    auto place = [this](Peripheral* p, std::uint32_t base, std::uint32_t gate_reg, unsigned bit, const char* name,
                        bool word_only = false) {
        // A gate_reg of 0 stands for "no clock gate"; that offset is RCC's CR, never an enable
        // register, so the value is free. For gated blocks the RCC word and a mask are kept in the
        // block, e.g. bit 29 for the DAC gives 0x20000000.
        Block b{p, base, gate_reg, bit, word_only, name};
        if (gate_reg != 0) {
            b.gate_word = rcc.enable_register(gate_reg);
            b.gate_mask = 1u << bit;
        }
        // Each table slot covers 1 KiB, hence the shift by 10: TIM2 at 0x40000000 and TIM3 at
        // 0x40000400 land in neighbouring slots. Two blocks inside the same 1 KiB would overwrite
        // each other.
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
    place(&dbgmcu, ids::dbgmcu_base, 0, 0, "DBGMCU", true);
    place(&dma, reg::dma::base, rc::AHBENR, 0, "DMA1", true);
    // RCC has no gate, as it holds the enable bits itself: behind a gate of its own it could not
    // be switched on.
    place(&rcc, rc::base, 0, 0, "RCC");
    place(&flash, reg::flash::base, 0, 0, "FLASH");
    place(&gpio_a, reg::gpio::a_base, rc::AHBENR, 17, "GPIOA");
    place(&gpio_b, reg::gpio::b_base, rc::AHBENR, 18, "GPIOB");
    place(&gpio_c, reg::gpio::c_base, rc::AHBENR, 19, "GPIOC");
    place(&gpio_f, reg::gpio::f_base, rc::AHBENR, 22, "GPIOF");
    // The link follows PB3/PB5's mode and function, SPI1's CR1 and CR2, and the clocks.
    const auto word_bit = [](std::uint32_t offset) { return 1u << ((offset >> 2) & 31); };
    // One bit per register word: CR1 at 0x00 and CR2 at 0x04 give the mask 0x3, and below MODER at
    // 0x00 and AFRL at 0x20 give 0x101. Offsets from 0x80 on wrap to bit 0 again, which can only
    // drop the cached link once too often. For RCC every write drops it.
    apb[(reg::spi::spi1_base - apb_base) >> 10].link_regs = word_bit(reg::spi::CR1) | word_bit(reg::spi::CR2);
    ahb2[(reg::gpio::b_base - ahb2_base) >> 10].link_regs = word_bit(reg::gpio::MODER) | word_bit(reg::gpio::AFRL);
    apb[(rc::base - apb_base) >> 10].link_regs = ~0u;
    // A bus write to one of these blocks stops the stream first, because its steps are worked out
    // from their registers. A block whose registers come to influence the stream has to be added
    // here.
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
    // The stream may start only if the channel's writes would be taken by the DAC hook of the
    // constructor. A CPAR below the DAC wraps to an offset that matches none of the three
    // registers, so it needs no test of its own. Any size code other than 8 or 16 bits is held to
    // word alignment.
    const Dma::ChannelView ch = m->dma.channel(3);
    const std::uint32_t psize = (ch.ccr & c::CCR_PSIZE) >> c::CCR_PSIZE_pos;
    const std::uint32_t off = ch.cpar - d::base;
    return clocked(m->apb[(d::base - apb_base) >> 10]) && psize != c::SIZE_8 &&
           (ch.cpar & (psize == c::SIZE_16 ? 1u : 3u)) == 0 &&
           (off == d::DHR12R1 || off == d::DHR12L1 || off == d::DHR8R1);
}

// Each range test is one unsigned compare: 0xE000E018 less the SysTick base is 8 and hits, while
// 0xE000E00C wraps to 0xFFFFFFFC and misses. The core's blocks lie outside the two tables and are
// matched by range.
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
    // A table slot that was never filled has no peripheral, so it is reported like an address
    // outside all ranges and callers test for null alone.
    return (b != nullptr && b->p != nullptr) ? b : nullptr;
}

// An access check refused: counts why, in the order the checks come.
void Board::Impl::refuse(Block* b, std::uint32_t addr, unsigned bytes, bool is_write) {
    const char* what = is_write ? "write " : "read ";
    if (b == nullptr) {
        ctx.report_misuse(std::string(what) + "of unmapped address " + hex(addr, HexCase::upper));
        return;
    }
    if (!clocked(*b)) {
        ctx.report_misuse(std::string(what) + b->name + " at " + hex(addr, HexCase::upper) + " with its clock off");
        return;
    }
    // Within the NVIC only the priority registers refuse narrow accesses. A byte write to
    // 0xE000E400 (offset 0x300) is refused for its width, one to ISER at 0xE000E100 is not.
    const bool word_only = b->word_only || (b == &nvic_block && addr - reg::nvic::base >= reg::nvic::IPR0);
    if (word_only && bytes != 4) {
        ctx.report_misuse(std::string(what) + b->name + " at " + hex(addr, HexCase::upper) + ": " +
                          std::to_string(bytes * 8) + "-bit access to a word-only register");
        return;
    }
    // Reached by elimination: the address is mapped, clocked and of an allowed width, so only the
    // alignment is left. A new kind of check needs its own branch above, or it would be reported
    // as unaligned.
    ctx.report_misuse(std::string(what) + "unaligned at " + hex(addr, HexCase::upper));
}

std::uint32_t Board::Impl::bus_read(std::uint32_t addr, unsigned bytes) {
    Block* b = find(addr);
    if (!check(b, addr, bytes, false)) return 0;
    return b->p->read(addr - b->base, bytes);
}

bool Board::Impl::bus_write(std::uint32_t addr, std::uint32_t value, unsigned bytes) {
    Block* b = find(addr);
    // The result says whether a block lives at the address, not whether the write landed: a write
    // refused for a stopped clock still returns true, and only an unmapped address gives false.
    if (!check(b, addr, bytes, true)) return b != nullptr;
    const std::uint32_t offset = addr - b->base;
    // Both the link and the stream are dealt with before the register changes, so neither carries
    // on with settings that the write is about to replace.
    if ((b->link_regs >> ((offset >> 2) & 31)) & 1u) link_valid = false;
    if (b->stream) stream.stop();
    b->p->write(offset, value, bytes);
    return true;
}

void Board::Impl::fire_user() {
    const Ticks now = ctx.clock.now();
    while (!user.empty() && user.begin()->first <= now) {
        // The call is moved out and its entry erased before it runs, because it may itself call
        // schedule_at and change the map. An entry it adds for now or earlier is run by this same
        // loop.
        auto f = std::move(user.begin()->second);
        user.erase(user.begin());
        f();
    }
    // One clock event serves all scheduled calls, so it is set again for the earliest one left.
    if (!user.empty()) ctx.clock.schedule(user_event, user.begin()->first);
}

// ---------------------------------------------------------------- Board

Board::Model::Model(const BoardOptions& options) : p_(std::make_unique<Impl>(options)) {}
// Defaulted here rather than in the class, since the unique_ptr needs the complete Impl to delete
// it.
Board::Model::~Model() = default;
void Board::Model::replace(std::unique_ptr<Impl> fresh) {
    // The count runs on from the old Impl, so something noted under an earlier generation does not
    // match the fresh chip by accident. It must be read before the assignment, which destroys the
    // old Impl along with every reference into it.
    fresh->generation = p_->generation + 1;
    p_ = std::move(fresh);
}

Board::Board(const BoardOptions& options) : impl_(options) {}
Board::~Board() = default;

std::uint32_t Board::read(std::uint32_t addr, unsigned bytes) {
    // Even a read goes through change(): it costs bus time, can let events run and may have side
    // effects in the register.
    Impl& m = impl_.change();
    return m.read_access(addr, bytes);
}

void Board::write(std::uint32_t addr, std::uint32_t value, unsigned bytes) {
    Impl& m = impl_.change();
    m.accessed_since_relax = true;
    // The value lands first and the access time passes after it, so events that fall due during
    // the access already see the new register. The after-access step comes last, at the new time.
    m.bus_write(addr, value, bytes);
    m.ctx.clock.advance_to(m.ctx.clock.now() + m.access_cost);
    m.after();
}

void Board::relax() {
    Impl& m = impl_.change();
    m.relax_step(m.accessed_since_relax);
    m.accessed_since_relax = false;
}

bool Board::poll_clear(std::uint32_t addr, std::uint32_t bits, std::uint32_t turns) {
    Impl& m = impl_.change();
    m.accessed_since_relax = true;
    // read_access(addr, 4) each turn, with the block looked up once.
    Impl::Block* b = m.find(addr);
    // Each turn stands for two reads, so turns = 5 allows up to ten. The doubling is done in 32
    // bits, so turns must stay below 2^31; with 0 nothing is read and the result is false.
    for (turns *= 2; turns != 0; --turns) {
        // A refused read counts as 0, as in bus_read, so polling an unmapped or unclocked register
        // ends on the first pass with true. Time passes before the value is judged, so the
        // successful read is charged too.
        const std::uint32_t v = m.check(b, addr, 4, false) ? b->p->read(addr - b->base, 4) : 0;
        m.ctx.clock.advance_to(m.ctx.clock.now() + m.access_cost);
        m.after();
        if (!(v & bits)) return true;
        m.relax_step();
    }
    return false;
}


std::uint64_t Board::stream_ahead_starts() const { return impl_.look().stream.starts(); }
std::uint64_t Board::pwm_ahead_starts() const { return impl_.look().tim2.ahead_starts(); }

bool Board::maps(std::uint32_t addr) const { return impl_.look().find(addr) != nullptr; }

bool Board::read_is_stable(std::uint32_t addr, unsigned bytes) const {
    std::uint32_t word = 0;
    return peek_if_stable(addr, bytes, word);
}

// The block a stable read of addr may reach: mapped, aligned, clocked, not word-only.
const Board::Impl::Block* Board::Impl::stable_block(std::uint32_t addr, unsigned bytes) const {
    const Block* b = find(addr);
    // The conditions resemble those of a bus access, but a failure is not reported as misuse,
    // since the caller is only asking. Word-only blocks are turned down here even for word reads.
    if (b == nullptr || (addr & (bytes - 1)) != 0 || b->word_only || !clocked(*b)) return nullptr;
    return b;
}

bool Board::peek_if_stable(std::uint32_t addr, unsigned bytes, std::uint32_t& word) const {
    const Impl::Block* b = impl_.look().stable_block(addr, bytes);
    // The offset is rounded down to its word, so for a half-word at offset 0x16 the word at 0x14
    // is delivered and the caller picks out its part.
    return b != nullptr && b->p->peek_stable((addr - b->base) & ~3u, word);
}

unsigned Board::peek_stable_ahead(std::uint32_t addr, unsigned bytes, Ticks at, StablePhase* out, unsigned n) const {
    const Impl::Block* b = impl_.look().stable_block(addr, bytes);
    return b != nullptr ? b->p->peek_stable_ahead((addr - b->base) & ~3u, at, out, n) : 0;
}

void Board::set_memory_port(MemoryPort* port) {
    Impl& m = impl_.change();
    m.stream.stop();
    // The DMA was given the address of this pointer, so the change reaches it at once; that is why
    // the stream must be stopped beforehand. Null goes back to the board's own host memory.
    m.memory = port != nullptr ? port : &m.host_memory;
}

std::uint32_t Board::map_host_buffer(const void* p, std::uint32_t bytes) {
    Impl& m = impl_.change();
    m.stream.stop();
    return m.host_memory.map(p, bytes);
}

// A caller that looks at the clock itself may be waiting for a time, not an event.
Ticks Board::now() const {
    const Impl& m = impl_.look();
    m.accessed_since_relax = true;
    return m.ctx.clock.now();
}
std::uint32_t Board::core_hz() const { return impl_.look().ctx.hclk_hz; }

void Board::cpu_cycles(std::uint64_t cycles) {
    Impl& m = impl_.change();
    // The target time is fixed before the clock moves, because the test below has to see which
    // events are still ahead. An event due exactly at that time counts as coming in between.
    const Ticks to = m.ctx.clock.now() + cycles * m.ticks_per_cycle;
    // Computation that no event comes into changes nothing the repeated step
    // depends on (the host charges some between pixels): right after the
    // step, it counts as the step's own.
    if (m.repeat.holds(m.generation) && m.ctx.clock.next_event_due() > to) m.repeat.generation = m.generation;
    m.accessed_since_relax = true;
    m.ctx.clock.advance_to(to);
    m.ctx.clock.run_ahead();
}

Ticks Board::next_event() const { return impl_.look().ctx.clock.next_due(); }
Ticks Board::next_loud_event() const { return impl_.look().ctx.clock.next_loud_due(); }
void Board::idle_until(Ticks t) {
    Impl& m = impl_.change();
    m.ctx.clock.advance_to(t);
    m.ctx.clock.run_ahead();
}

void Board::schedule_at(Ticks t, std::function<void()> f) {
    Impl& m = impl_.change();
    m.user.emplace(t, std::move(f));
    // The event is set for the earliest call, which need not be the new one: with one waiting at
    // 100, adding 300 leaves it at 100 and adding 50 moves it to 50.
    m.ctx.clock.schedule(m.user_event, m.user.begin()->first);
}

void Board::set_after_access(std::function<void()> hook) {
    Impl& m = impl_.change();
    m.after_access = std::move(hook);
    // Drops the filter, so a time limit left by the other overload no longer applies.
    m.after_filtered = false;
}

void Board::set_after_access(std::function<void()> hook, Ticks until) {
    Impl& m = impl_.change();
    m.after_access = std::move(hook);
    m.after_filtered = true;
    m.after_until = until;
}

int Board::pending_exception(bool primask) const { return impl_.look().nvic.pending_exception(primask); }
int Board::after_access_check(Ticks end) const {
    const Impl& m = impl_.look();
    // Reaching end exactly already counts as over. Time and power are tested first, so -1 is
    // returned then even if an exception is pending.
    if (m.ctx.clock.now() >= end || !m.faults->powered()) return -1;
    return m.nvic.pending_exception(false);
}
int Board::cpu_cycles_then_check(std::uint64_t cycles, Ticks end) {
    cpu_cycles(cycles);
    return after_access_check(end);
}
void Board::exception_entered(int exception) {
    Impl& m = impl_.change();
    m.nvic.exception_entered(exception);
}
void Board::exception_returned(int exception) {
    Impl& m = impl_.change();
    m.nvic.exception_returned(exception);
}
int Board::active_exception() const { return impl_.look().nvic.active_exception(); }
int Board::execution_priority() const { return impl_.look().nvic.execution_priority(); }
std::uint8_t Board::irq_priority(int irq) const {
    // Only the top two bits of the byte exist, so the shift gives a level from 0 to 3: 0x40
    // becomes 1 and 0xC0 becomes 3.
    return static_cast<std::uint8_t>(impl_.look().nvic.irq_priority_byte(irq) >> 6);
}
std::uint32_t Board::enabled_irqs() const { return impl_.look().nvic.enabled(); }
std::uint8_t Board::systick_priority() const {
    return static_cast<std::uint8_t>(impl_.look().nvic.priority(reg::exc::SysTick));
}

void Board::set_key(Key key, bool pressed) {
    Impl& m = impl_.change();
    m.buttons.set_key(key, pressed);
}
bool Board::key_pressed(Key key) const { return impl_.look().buttons.pressed(key); }

PanelView Board::panel() const { return impl_.look().panel->view(); }
bool Board::eeprom_present() const { return impl_.look().eeprom != nullptr; }
bool Board::powered() const { return impl_.look().faults->powered(); }
std::string Board::power_report() const { return impl_.look().faults->power_report(); }
std::array<std::uint8_t, 256> Board::eeprom_contents() const {
    // A board without an EEPROM gives 256 bytes of 0xFF, which looks the same as a chip filled
    // with 0xFF; eeprom_present() tells the two apart.
    if (!impl_.look().eeprom) {
        std::array<std::uint8_t, 256> blank{};
        blank.fill(0xFF);
        return blank;
    }
    return impl_.look().eeprom->contents();
}

std::vector<ProbeSample> Board::probe_pa4() const { return impl_.look().probes.pa4().history(); }
std::vector<ProbeSample> Board::probe_pb10() const { return impl_.look().probes.pb10().history(); }
std::vector<ProbeSample> Board::probe_pa4(Ticks from) const { return impl_.look().probes.pa4().history_since(from); }
std::vector<ProbeSample> Board::probe_pb10(Ticks from) const { return impl_.look().probes.pb10().history_since(from); }

Board::DacOut Board::dac_out() const {
    const Impl& m = impl_.look();
    DacOut d;
    const std::uint32_t cr = m.dac.peek(reg::dac::CR);
    const Dma::ChannelView ch = m.dma.channel(3);
    const bool tim3_trigger = (cr & reg::dac::CR_TEN1) &&
                              ((cr & reg::dac::CR_TSEL1) >> reg::dac::CR_TSEL1_pos) == reg::dac::TSEL_TIM3;
    // Streaming means the whole chain is live, from TIM3 counting to the DAC taking its trigger
    // and the DMA channel being on. One broken link, such as an underrun, makes it false, while
    // the other fields are still filled in.
    d.streaming = m.dac.enabled() && m.dac.dma_enabled() && !m.dac.underrun() && tim3_trigger && ch.enabled() &&
                  m.tim3.counting();
    d.tim3_arr = m.tim3.arr();
    // This is the programmed reload count, not what is left of the current round, so it holds
    // still while the channel runs.
    d.samples = ch.programmed;
    d.underruns = m.dac.underruns();
    // What the channel reads: CNDTR-reload entries of MSIZE from CMAR.
    const std::uint32_t msize_code = (ch.ccr & reg::dma::CCR_MSIZE) >> reg::dma::CCR_MSIZE_pos;
    const unsigned msize = msize_code == reg::dma::SIZE_8 ? 1 : msize_code == reg::dma::SIZE_16 ? 2 : 4;
    const bool minc = ch.ccr & reg::dma::CCR_MINC;
    // Without MINC each entry is read from the same address, so the table repeats one value. A
    // failed read empties the table rather than leaving part of it, while samples keeps its count.
    // Word entries keep their low 16 bits.
    for (std::uint32_t i = 0; i < d.samples; ++i) {
        std::uint32_t v = 0;
        if (!m.memory->read(ch.cmar + (minc ? i * msize : 0), msize, v)) {
            d.table.clear();
            break;
        }
        d.table.push_back(static_cast<std::uint16_t>(v));
    }
    const Ticks interval = m.dac.trigger_interval();
    // One trigger puts out one sample, so the table repeats at the trigger rate divided by its
    // length: 96 kHz with 96 samples gives 1 kHz. The tests on interval and samples keep zero out
    // of the divisions.
    if (d.streaming && interval > 0 && d.samples > 0)
        d.out_hz = static_cast<double>(ticks_per_second) / static_cast<double>(interval) / d.samples;
    return d;
}

Board::PwmOut Board::pwm_out() const {
    const Impl& m = impl_.look();
    PwmOut p;
    p.running = m.tim2.counting() && m.tim2.ch3_enabled() && m.gpio_b.mode(10) == reg::gpio::MODE_ALTERNATE &&
                m.gpio_b.af(10) == 2;
    p.psc = m.tim2.psc();
    p.arr = m.tim2.arr();
    p.ccr = m.tim2.ccr3();
    // Frequency and duty come from the levels recorded on PB10, not from PSC, ARR and CCR3 above,
    // so they show what the pin did even where the registers have just been changed.
    const Probes::Measure meas = m.probes.pb10_measure(m.ctx.clock.now());
    p.out_hz = meas.hz;
    p.duty_pct = meas.duty_pct;
    return p;
}

Board::PinConfig Board::pin(char port, unsigned n) const {
    const Gpio* g = impl_.look().port(port);
    // An unknown port or a pin above 15 gives all zeros, which reads the same as a plain input
    // with low speed and no pull.
    if (g == nullptr || n > 15) return PinConfig{0, 0, 0, 0, 0};
    return PinConfig{g->mode(n), g->otype(n), g->speed(n), g->pull(n), g->af(n)};
}

bool Board::pin_level(char port, unsigned n) const {
    const Gpio* g = impl_.look().port(port);
    return g != nullptr && n < 16 && g->level(n);
}

std::uint32_t Board::misuse_count() const { return static_cast<std::uint32_t>(impl_.look().ctx.misuse_total); }
std::vector<std::string> Board::misuse_log() const { return impl_.look().ctx.misuse; }

std::vector<Board::SpiByte> Board::panel_traffic() const { return impl_.look().panel->traffic(); }
std::vector<Board::I2cTransfer> Board::i2c_log() const {
    const auto& l = impl_.look().i2c.log();
    return {l.begin(), l.end()};
}
void Board::clear_logs() {
    Impl& m = impl_.change();
    m.panel->clear_traffic();
    m.i2c.clear_log();
}

void Board::set_wire_tap(WireTap* tap) {
    Impl& m = impl_.change();
    Context& c = m.ctx;
    // The tap hears every change at its time: back to events.
    m.stream.stop();
    m.tim2.stop_ahead();
    if (tap != nullptr && !m.tap_listening) {
        // Listeners stay registered; they forward only while a tap is set.
        m.tap_listening = true;
        // The listener looks up the tap on each change, so removing or swapping a tap needs no new
        // registration. It adds to the pin listeners for good, so TIM2's PWM stays on events from
        // here on, even after the tap is taken away.
        c.on_pin_change.push_back([&c](PinId p, bool level) {
            if (c.wire_tap) c.wire_tap->pin(p, level, c.clock.now());
        });
        c.on_pin_voltage.push_back([&c](PinId p, double v) {
            if (c.wire_tap) c.wire_tap->voltage(p, v, c.clock.now());
        });
    }
    c.wire_tap = tap;
}

Ticks Board::wire_busy_since() const {
    const Impl& m = impl_.look();
    return std::min(m.spi.wire_busy_since(), m.i2c.wire_busy_since());
}

std::uint32_t Board::peek(std::uint32_t addr) const {
    // Unlike a bus read this makes no access check and takes no time: a block with its clock off
    // can be looked at without counting as misuse. An unmapped address gives 0.
    const Impl::Block* b = impl_.look().find(addr);
    if (b == nullptr) return 0;
    return b->p->peek((addr - b->base) & ~3u);
}

}  // namespace sim

namespace sim {

// A fresh chip under the same board at the same time: the devices that keep
// state through a reset of the chip (the EEPROM's contents, a held key) and
// what the runners set (their scheduled calls, the wire tap, the DMA's memory)
// carry over.
void Board::reset_chip() {
    Impl& old = impl_.change();
    BoardOptions o = old.opt;
    // The contents travel in the options, so the constructor builds the new EEPROM with them.
    if (old.eeprom) o.eeprom = old.eeprom->contents();
    auto fresh = std::make_unique<Impl>(o);
    // The clock is brought up to the present before the scheduled calls are handed over, so none
    // of them can fire while it catches up.
    fresh->ctx.clock.advance_to(old.ctx.clock.now());
    fresh->user = std::move(old.user);
    // Only the calls were moved; the event that runs them belongs to the new clock and has to be
    // set there.
    if (!fresh->user.empty()) fresh->ctx.clock.schedule(fresh->user_event, fresh->user.begin()->first);
    fresh->after_access = std::move(old.after_access);
    fresh->after_filtered = old.after_filtered;
    fresh->after_until = old.after_until;
    // Only a memory set from outside is carried over. The old host_memory dies with the old Impl,
    // so a pointer to it would dangle; the fresh chip uses its own, and buffers mapped in the old
    // one must be mapped again.
    if (old.memory != &old.host_memory) fresh->memory = old.memory;
    for (unsigned k = 0; k < 5; ++k)
        if (old.buttons.pressed(static_cast<Key>(k))) fresh->buttons.set_key(static_cast<Key>(k), true);
    // The tap is noted before replace() destroys the old context, and set again afterwards because
    // its listeners must be registered with the new one.
    WireTap* tap = old.ctx.wire_tap;
    impl_.replace(std::move(fresh));
    if (tap != nullptr) set_wire_tap(tap);
}

}  // namespace sim

// What every peripheral and device model shares: the virtual clock with its
// scheduled events, the pins, the interrupt lines and the misuse counter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sim/board.hpp"

namespace sim {

constexpr Ticks never = std::numeric_limits<Ticks>::max();

class WireTap;
class Probes;

// A call from one model into another on a per-sample path: a plain function
// and its object, without std::function's indirections. F is a function or
// captureless lambda taking (C*, A...).
template <class Sig>
class Hook;
template <class R, class... A>
class Hook<R(A...)> {
public:
    Hook() = default;
    template <auto F, class C>
    static Hook to(C* obj) {
        Hook h;
        h.obj_ = obj;
        h.fn_ = [](void* o, A... a) -> R { return F(static_cast<C*>(o), a...); };
        return h;
    }
    explicit operator bool() const { return fn_ != nullptr; }
    R operator()(A... a) const { return fn_(obj_, a...); }

private:
    R (*fn_)(void*, A...) = nullptr;
    void* obj_ = nullptr;
};

// A Hook that may also own any callable: the model calls through the plain
// function either way (the board sets a Hook; tests assign lambdas). It points
// into itself, so it is neither copied nor moved.
template <class Sig>
class Sink;
template <class R, class... A>
class Sink<R(A...)> {
public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    Sink& operator=(Hook<R(A...)> h) {
        owned_ = nullptr;
        hook_ = h;
        return *this;
    }
    Sink& operator=(std::function<R(A...)> f) {
        owned_ = std::move(f);
        hook_ = owned_ ? Hook<R(A...)>::template to<[](std::function<R(A...)>* o, A... a) -> R { return (*o)(a...); }>(
                             &owned_)
                       : Hook<R(A...)>{};
        return *this;
    }
    explicit operator bool() const { return bool(hook_); }
    R operator()(A... a) const { return hook_(a...); }

private:
    std::function<R(A...)> owned_;
    Hook<R(A...)> hook_;
};

// A scheduled event owned by a model. Re-scheduling moves it; it fires once.
// A model's own events fire through a plain function and their object; the
// std::function form serves tests and the rarer events.
class Event {
public:
    explicit Event(Hook<void()> fire) : fire_(fire) {}
    explicit Event(std::function<void()> fire)
        : owned_(std::move(fire)), fire_(Hook<void()>::to<[](std::function<void()>* f) { (*f)(); }>(&owned_)) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    Ticks due() const { return due_; }
    bool pending() const { return due_ != never; }
    // Quiet: firing it changes nothing a running core sees without a register
    // access (no interrupt line, no memory, no register but those whose value
    // its owner can tell ahead), so the emulated core need not stop for it.
    void set_quiet(bool q) { quiet_ = q; }
    bool quiet() const { return quiet_; }
    // Unwaited: a wait of the core (a relax) does not stop at it. Such events
    // step outputs that no poll reads, as the sources run ahead do, so a
    // wait lasts the same whatever the output rates.
    void set_unwaited(bool u) { unwaited_ = u; }
    // Scheduled at least once: it has its place among the ties.
    bool registered() const { return registered_; }
    // Its place among events due at the same time: the lower goes first.
    std::uint32_t order() const { return index_; }

private:
    friend class Clock;
    std::function<void()> owned_;
    Hook<void()> fire_;
    Ticks due_ = never;
    bool quiet_ = false;
    bool unwaited_ = false;
    bool registered_ = false;
    std::uint32_t index_ = 0;  // registration order: the earlier wins a tie
    Event* prev_ = nullptr;    // neighbours in the clock's list while pending
    Event* next_ = nullptr;
};

// Virtual time in 48 MHz periods. Events run in due order as time passes.
// The pending events form a list in that order (due, then registration), so
// the next one is its head; a schedule walks it from the front, where the
// frequent short events go.
class Clock {
public:
    Ticks now() const { return now_; }
    void schedule(Event& e, Ticks at) {  // at >= now
        // Most often an idle event goes first (the next SPI frame end, a DMA service).
        if (e.due_ == never && e.registered_ && at >= now_ && (head_ == nullptr || at < head_->due_)) {
            e.due_ = at;
            e.prev_ = nullptr;
            e.next_ = head_;
            if (head_ != nullptr) head_->prev_ = &e;
            head_ = &e;
            return;
        }
        schedule_slow(e, at);
    }
    void cancel(Event& e) {
        if (e.due_ == never) return;
        unlink(e);
        e.due_ = never;
    }
    // The next time something happens: an event, or a step of a source run ahead.
    Ticks next_due() const {
        const Ticks e = head_ == nullptr ? never : head_->due_;
        return ahead_min_ < e ? ahead_min_ : e;
    }
    // The next event, leaving out the sources run ahead.
    Ticks next_event_due() const { return head_ == nullptr ? never : head_->due_; }
    // The next event that is not quiet.
    Ticks next_loud_due() const {
        const Event* e = head_;
        while (e != nullptr && e->quiet_) e = e->next_;
        return e == nullptr ? never : e->due_;
    }
    // The next event a wait stops at: not unwaited, and not a source's step.
    Ticks next_waited_due() const {
        const Event* e = head_;
        while (e != nullptr && e->unwaited_) e = e->next_;
        return e == nullptr ? never : e->due_;
    }
    // Advance to t, firing every event due at or before t, each at its own time.
    void advance_to(Ticks t) {
        if (head_ == nullptr || head_->due_ > t) {
            if (t > now_) now_ = t;
            return;
        }
        fire_until(t);
    }

    // Sources run ahead: models that keep their own steps instead of an
    // event each (the DAC stream, a PWM timer), because no other model sees
    // them until it looks. The clock runs a source's steps due before an
    // event, in due and registration order, before firing it; the board runs
    // them before the core sees anything. A source's due and order are its
    // next step's (never: none).
    struct Ahead {
        Hook<void(Ticks until, std::uint32_t order)> run;  // the steps before (until, order)
    };
    static constexpr unsigned max_ahead_sources = 4;
    // A source registers once and is given its slot; among sources due at
    // the same time the one registered first runs first.
    unsigned add_ahead(Ahead a) {
        if (n_ahead_ == max_ahead_sources) std::abort();  // a board with more sources than the clock holds
        ahead_[n_ahead_] = a;
        return n_ahead_++;
    }
    void set_ahead_due(unsigned source, Ticks due, std::uint32_t order) {
        ahead_due_[source] = due;
        ahead_order_[source] = order;
        Ticks m = never;
        for (unsigned i = 0; i < n_ahead_; ++i)
            if (ahead_due_[i] < m) m = ahead_due_[i];
        ahead_min_ = m;
    }
    // The sources' steps up to now (inside an event: those before it).
    void run_ahead() {
        if (ahead_min_ > now_) return;
        for (unsigned i = 0; i < n_ahead_; ++i)
            if (ahead_due_[i] <= now_) ahead_[i].run(now_, firing_);
    }
    // The order of the event firing now (~0u outside events).
    std::uint32_t firing() const { return firing_; }
    // A source's step sets the time it happens at, and puts it back after.
    void set_step_time(Ticks t) { now_ = t; }

private:
    void fire_until(Ticks t);
    void schedule_slow(Event& e, Ticks at);
    void unlink(Event& e) {
        if (e.prev_ != nullptr)
            e.prev_->next_ = e.next_;
        else
            head_ = e.next_;
        if (e.next_ != nullptr) e.next_->prev_ = e.prev_;
        e.prev_ = e.next_ = nullptr;
    }
    Ticks now_ = 0;
    Event* head_ = nullptr;  // earliest pending event
    Ahead ahead_[max_ahead_sources];
    unsigned n_ahead_ = 0;
    Ticks ahead_due_[max_ahead_sources] = {never, never, never, never};
    std::uint32_t ahead_order_[max_ahead_sources] = {};
    Ticks ahead_min_ = never;
    std::uint32_t firing_ = ~0u;  // the order of the event firing now
    std::uint32_t registered_ = 0;
};

// The pin side of the GPIO model, as the devices on the board see it.
struct PinId {
    char port;     // 'A', 'B', 'C', 'F'
    unsigned pin;  // 0..15
    bool operator==(const PinId&) const = default;
};

class Context {
public:
    // ---- time: the clock, the clock tree as programmed, the gates
    Clock clock;
    // The RCC model keeps these current.
    std::uint32_t sysclk_hz = 8'000'000;
    std::uint32_t hclk_hz = 8'000'000;
    std::uint32_t pclk_hz = 8'000'000;
    std::uint32_t timclk_hz = 8'000'000;  // PCLK, or 2 x PCLK when the APB divider is not 1
    std::uint32_t i2c1_kernel_hz = 8'000'000;
    // Flash wait states as programmed (FLASH model keeps it current).
    unsigned flash_latency = 0;
    Ticks ticks_per_core_cycle() const { return ticks_per_second / sysclk_hz; }
    Ticks ticks_per_hclk() const { return per(hclk_hz, hclk_memo_); }
    Ticks ticks_per_pclk() const { return per(pclk_hz, pclk_memo_); }
    Ticks ticks_per_timclk() const { return per(timclk_hz, timclk_memo_); }
    // Models whose timing follows the clock tree re-time themselves here.
    std::vector<std::function<void()>> on_clock_change;
    void notify_clock_change() {
        for (auto& f : on_clock_change) f();
    }
    // Clock gates (RCC model answers).
    std::function<bool(std::uint32_t enr_offset, unsigned bit)> clock_enabled;

    // ---- pins
    // What a pin drives (its output level if an output, or the alternate
    // function's level), and external drive from devices.
    std::function<bool(PinId)> pin_level;
    std::function<void(PinId, bool)> drive_input;  // a button or other device drives an input pin
    std::function<void(PinId)> release_input;      // and stops driving it (a released button)
    // Notifications when an output pin changes level (devices subscribe).
    std::vector<std::function<void(PinId, bool)>> on_pin_change;
    void notify_pin(PinId p, bool level) {
        for (auto& f : on_pin_change) f(p, level);
    }
    // Analog pin voltages (the DAC on PA4): the probes hear them first, by a
    // direct call, then these listeners.
    Probes* probes = nullptr;
    std::vector<std::function<void(PinId, double)>> on_pin_voltage;
    // Bit-level listener of the SPI and I2C wires (a waveform dump); null when off.
    WireTap* wire_tap = nullptr;

    // ---- interrupts: lines into the NVIC, level-sensitive as on the chip
    std::function<void(int irq, bool asserted)> set_irq;
    // Lines shared by several sources (IRQ 17: TIM6 and the DAC): asserted
    // while any source asserts it. set_irq is source 0.
    std::function<void(int irq, unsigned source, bool asserted)> set_irq_source;

    // ---- misuse the silicon would not report but a test wants to see. The
    // log keeps the first entries; the count keeps counting.
    std::vector<std::string> misuse;
    std::uint64_t misuse_total = 0;
    static constexpr std::size_t misuse_log_limit = 1000;
    void report_misuse(std::string what) {
        ++misuse_total;
        if (misuse.size() < misuse_log_limit) misuse.push_back(std::move(what));
    }

private:
    // The divisions above are asked for on every frame, timer event and access:
    // each keeps its last answer.
    struct Memo {
        std::uint32_t hz = 0;
        Ticks ticks = 0;
    };
    static Ticks per(std::uint32_t hz, Memo& m) {
        if (hz != m.hz) {
            m.hz = hz;
            m.ticks = ticks_per_second / hz;
        }
        return m.ticks;
    }
    mutable Memo pclk_memo_, hclk_memo_, timclk_memo_;
};

// Splits a narrow access into the 32-bit register it hits: the register's
// offset, the lane's bit shift and the lane mask within the register.
struct Lane {
    std::uint32_t word;
    unsigned shift;
    std::uint32_t mask;
};
inline Lane lane_of(std::uint32_t offset, unsigned bytes) {
    const unsigned shift = (offset & 3u) * 8u;
    const std::uint32_t width = bytes >= 4 ? 0xFFFF'FFFFu : ((1u << (bytes * 8u)) - 1u);
    return Lane{offset & ~3u, shift, width << shift};
}
inline std::uint32_t merge(std::uint32_t old, std::uint32_t v, const Lane& l) {
    return (old & ~l.mask) | ((v << l.shift) & l.mask);
}

// A memory-mapped register block.
class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual std::uint32_t read(std::uint32_t offset, unsigned bytes) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) = 0;
    // Read without side effects (for tests and --state).
    virtual std::uint32_t peek(std::uint32_t offset) const = 0;
    // True when reading this register now has no side effect and its value can
    // change only by a scheduled event or a register write (the emulated core
    // may then skip repeated polls of it up to the next event).
    virtual bool stable(std::uint32_t offset) const {
        (void)offset;
        return false;
    }
    // stable() and then peek() in one call: false when the read is not stable.
    virtual bool peek_stable(std::uint32_t offset, std::uint32_t& word) const {
        if (!stable(offset)) return false;
        word = peek(offset);
        return true;
    }
    // peek_stable() for the reads from `at` on, when only this model's quiet
    // events fire until then (no other event is due before `at`): up to n
    // phases, the first for a read at `at`, each holding until its `until`
    // (never: until a loud event or a write). The count; 0: not stable.
    virtual unsigned peek_stable_ahead(std::uint32_t offset, Ticks at, StablePhase* out, unsigned n) const {
        (void)at;
        (void)n;
        if (!peek_stable(offset, out[0].word)) return 0;
        out[0].until = never;
        return 1;
    }
};

}  // namespace sim
